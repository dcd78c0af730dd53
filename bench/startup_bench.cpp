// Starts the program's windows offscreen and measures the time until the
// start page has been painted and the peak resident memory of the program
// with its browser-engine helper processes.
//
//   startup_bench [--screenshot FILE.png]
//
// Prints one line: "startup_ms=<ms> peak_rss_mb=<MB>".

#include "Startup.h"
#include "THtPanel.h"
#include "Unit2.h"
#include "VisualStyle.h"
#include "ui_untMain.h"
#include "untMain.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QTimer>
#include <cstdio>
#include <unistd.h>

namespace {

// Resident set of a process and all of its descendants, in kB.
long TreeResidentKb(pid_t pid)
{
    long total = 0;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                total += line.mid(6).trimmed().split(' ').value(0).toLong();
        }
    }
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(tasks.filePath(task + QStringLiteral("/children")));
        if (!children.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &child : children.readAll().split(' ')) {
            if (!child.trimmed().isEmpty())
                total += TreeResidentKb(child.trimmed().toInt());
        }
    }
    return total;
}

bool ShowsStartPage(const QImage &image)
{
    // Upper left of the start page's light blue band (#88bfe8 at its top).
    const QColor c = image.pixelColor(20, 10);
    return qAbs(c.red() - 0x88) < 12 && qAbs(c.green() - 0xbf) < 12 && qAbs(c.blue() - 0xe8) < 12;
}

} // namespace

int main(int argc, char *argv[])
{
    QElapsedTimer clock;
    clock.start();

    PrepareHtmlViews();
    QApplication application(argc, argv);
    const QStringList args = application.arguments();
    const int shotAt = args.indexOf(QStringLiteral("--screenshot"));
    const QString screenshot = shotAt > 0 ? args.value(shotAt + 1) : QString();

    UseFallbackFonts();
    ApplyVisualStyle(application, QStringLiteral("Windows10"));
    TForm1 form1;
    form1.SetForm2(new TForm2(&form1));
    form1.show();

    long peakKb = 0;
    qint64 paintedMs = -1;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        peakKb = qMax(peakKb, TreeResidentKb(getpid()));
        if (paintedMs < 0 && ShowsStartPage(form1.Controls().HtPanel1->grab().toImage())) {
            paintedMs = clock.elapsed();
            // Let the engine settle, then take the memory figure once more.
            QTimer::singleShot(500, &application, [&] {
                peakKb = qMax(peakKb, TreeResidentKb(getpid()));
                if (!screenshot.isEmpty())
                    form1.grab().save(screenshot);
                application.quit();
            });
        }
        if (clock.elapsed() > 30000)
            application.exit(1);
    });
    poll.start(5);

    const int code = application.exec();
    if (code != 0 || paintedMs < 0) {
        std::fprintf(stderr, "the start page was not painted within 30 s\n");
        return 1;
    }
    std::printf("startup_ms=%lld peak_rss_mb=%.1f\n", static_cast<long long>(paintedMs),
                peakKb / 1024.0);
    return 0;
}
