#include "Startup.h"

#include "THtPanel.h"

#include <QCoreApplication>
#include <QFont>
#include <QFontDatabase>
#include <QtGlobal>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

void PrepareHtmlViews() {
#ifdef Q_OS_UNIX
    // The engine's sandbox refuses to run as root; the views run no page
    // scripts and load nothing from the network, so they do without it there.
    // Without a sandbox the engine needs no zygote helpers either, which
    // saves two processes at start.
    if (geteuid() == 0) {
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
        QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
        if (!flags.contains("--no-zygote"))
            qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
                    flags.append(flags.isEmpty() ? "" : " ").append("--no-zygote"));
    }
#endif
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    THtPanel::RegisterPageScheme();
}

void UseFallbackFonts() {
    const QStringList stand_ins = {QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                                   QStringLiteral("DejaVu Sans Condensed")};
    // Wine's Tahoma has the metrics of the original; Debian ships it apart from fontconfig.
    if (!QFontDatabase::families().contains(QStringLiteral("Tahoma"), Qt::CaseInsensitive)) {
        for (const char *file :
             {"/usr/share/wine/fonts/tahoma.ttf", "/usr/share/wine/fonts/tahomabd.ttf"})
            QFontDatabase::addApplicationFont(QString::fromLatin1(file));
    }
    const QStringList families = QFontDatabase::families();
    for (const QString &family : {QStringLiteral("Tahoma"), QStringLiteral("Segoe UI")}) {
        if (!families.contains(family, Qt::CaseInsensitive))
            QFont::insertSubstitutions(family, stand_ins);
    }
}
