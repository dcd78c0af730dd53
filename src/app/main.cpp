#include "Startup.h"
#include "Unit2.h"
#include "VisualStyle.h"
#include "settings/AppFolders.h"
#include "untMain.h"

#include <QApplication>
#include <QCoreApplication>

int main(int argc, char *argv[]) {
    PrepareHtmlViews();
    QApplication application(argc, argv);
    UseFallbackFonts();
    ApplyVisualStyle(application, QStringLiteral("Windows10"));

    // A portable copy keeps its settings beside it; an installed program in
    // the user's configuration folder, made at the first start.
    const TAppFolders folders =
        AppFoldersFor(ExecutableFolder(QCoreApplication::applicationFilePath()));
    MakeSettingsFolder(folders);
    TForm1 form1(folders.SettingsFile);
    form1.SetForm2(std::make_unique<TForm2>());
    form1.show();
    // A session that ends (or a kill request) closes the window as a user
    // would, so the settings are written.
    CloseOnTerminationSignals(&form1);
    return application.exec();
}
