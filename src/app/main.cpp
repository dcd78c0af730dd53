#include "Startup.h"
#include "Unit2.h"
#include "VisualStyle.h"
#include "untMain.h"

#include <QApplication>
#include <QCoreApplication>

int main(int argc, char *argv[]) {
    PrepareHtmlViews();
    QApplication application(argc, argv);
    UseFallbackFonts();
    ApplyVisualStyle(application, QStringLiteral("Windows10"));

    TForm1 form1(ExecutableFolder(QCoreApplication::applicationFilePath()) +
                 QLatin1String("bnvk.xml"));
    form1.SetForm2(std::make_unique<TForm2>());
    form1.show();
    // A session that ends (or a kill request) closes the window as a user
    // would, so the settings are written.
    CloseOnTerminationSignals(&form1);
    return application.exec();
}
