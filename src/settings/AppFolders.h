#pragma once

#include <QString>

// Where the program keeps its settings file and finds its data files.
struct TAppFolders {
    QString SettingsFile; // full path of "bnvk.xml"; empty when there is no place for it
    QString DataDir;      // the folder that holds "Logos/", ending in "/"
};

// What the executable's folder holds of the program's own files.
struct TAppDirContents {
    bool SettingsFile = false; // "bnvk.xml"
    bool Logos = false;        // a "Logos" folder
};

// The choice between a portable copy and an installed program, without
// looking at the disk. appDir is the executable's folder ending in "/".
// Portable (the folder holds "bnvk.xml" or "Logos/", as the build folder and
// an unpacked copy do): both beside the executable. Installed: the settings in
// "brenvik-lekmora/" under the user's configuration folder userConfigDir, the
// data in "../share/brenvik-lekmora/" seen from the executable, so any install
// prefix works. An empty userConfigDir gives no settings file.
TAppFolders ChooseAppFolders(const QString &appDir, TAppDirContents contents,
                             const QString &userConfigDir);

// The folders for an executable in appDir (ending in "/"), as the disk and the
// user's environment give them.
TAppFolders AppFoldersFor(const QString &appDir);

// Creates the folder of the settings file if it is missing; false when that
// fails.
bool MakeSettingsFolder(const TAppFolders &folders);
