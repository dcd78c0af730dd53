#include "AppFolders.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

const QString SettingsName = QStringLiteral("bnvk.xml");
const QString PackageName = QStringLiteral("brenvik-lekmora");

QString WithSlash(QString folder) {
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    return folder;
}

} // namespace

TAppFolders ChooseAppFolders(const QString &appDir, const TAppDirContents contents,
                             const QString &userConfigDir) {
    if (contents.SettingsFile || contents.Logos)
        return {appDir + SettingsName, appDir};
    const QString dataDir =
        WithSlash(QDir::cleanPath(appDir + QLatin1String("../share/") + PackageName));
    // Without a home there is nowhere to keep settings: the program runs on
    // its built-in values.
    if (userConfigDir.isEmpty())
        return {QString(), dataDir};
    return {WithSlash(QDir::cleanPath(userConfigDir)) + PackageName + QLatin1Char('/') +
                SettingsName,
            dataDir};
}

TAppFolders AppFoldersFor(const QString &appDir) {
    const TAppDirContents contents{QFileInfo(appDir + SettingsName).isFile(),
                                   QFileInfo(appDir + QLatin1String("Logos")).isDir()};
    return ChooseAppFolders(
        appDir, contents, QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
}

bool MakeSettingsFolder(const TAppFolders &folders) {
    return !folders.SettingsFile.isEmpty() &&
           QDir().mkpath(QFileInfo(folders.SettingsFile).absolutePath());
}
