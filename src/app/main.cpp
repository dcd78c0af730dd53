#include "Startup.h"
#include "Unit2.h"
#include "VisualStyle.h"
#include "untMain.h"

#include <QApplication>

int main(int argc, char *argv[]) {
    PrepareHtmlViews();
    QApplication application(argc, argv);
    UseFallbackFonts();
    ApplyVisualStyle(application, QStringLiteral("Windows10"));

    TForm1 form1;
    form1.SetForm2(std::make_unique<TForm2>());
    form1.show();
    return application.exec();
}
