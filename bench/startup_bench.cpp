// Starts the program's windows offscreen and measures the time until the
// start page has been painted and the peak resident memory of the program
// with its browser-engine helper processes.
//
//   startup_bench [--screenshot FILE.png]
//
// Prints one line: "startup_ms=<ms> peak_pss_mb=<MB> peak_rss_sum_mb=<MB>".
// PSS splits each shared page among the processes that map it, so its sum is
// the memory the program occupies; the plain RSS sum counts the engine's
// shared library pages once per helper process and overstates it.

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
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

struct Memory {
    long rssKb = 0; // resident pages, shared ones counted in every process
    long pssKb = 0; // resident pages, shared ones split among their processes
};

// Memory of a process and all of its descendants.
Memory TreeMemory(pid_t pid) {
    Memory total;
    QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (rollup.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : rollup.readAll().split('\n')) {
            const long kb = line.mid(line.indexOf(':') + 1).trimmed().split(' ').value(0).toLong();
            if (line.startsWith("Rss:"))
                total.rssKb += kb;
            else if (line.startsWith("Pss:"))
                total.pssKb += kb;
        }
    }
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(tasks.filePath(task + QStringLiteral("/children")));
        if (!children.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &child : children.readAll().split(' ')) {
            if (child.trimmed().isEmpty())
                continue;
            const Memory sub = TreeMemory(child.trimmed().toInt());
            total.rssKb += sub.rssKb;
            total.pssKb += sub.pssKb;
        }
    }
    return total;
}

bool ShowsStartPage(const QImage &image) {
    // Upper left of the start page's light blue band (#88bfe8 at its top).
    const QColor c = image.pixelColor(20, 10);
    return qAbs(c.red() - 0x88) < 12 && qAbs(c.green() - 0xbf) < 12 && qAbs(c.blue() - 0xe8) < 12;
}

} // namespace

int main(int argc, char *argv[]) {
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
    form1.SetForm2(std::make_unique<TForm2>());
    form1.show();

    // Memory is sampled on a thread of its own: reading the helpers' page
    // tables takes milliseconds that must not delay the window.
    std::atomic<bool> sampling{true};
    Memory peak;
    std::mutex peakLock;
    std::thread sampler([&] {
        while (sampling) {
            const Memory now = TreeMemory(getpid());
            {
                const std::lock_guard<std::mutex> hold(peakLock);
                peak.rssKb = std::max(peak.rssKb, now.rssKb);
                peak.pssKb = std::max(peak.pssKb, now.pssKb);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    qint64 paintedMs = -1;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (paintedMs < 0 && ShowsStartPage(form1.Controls().HtPanel1->grab().toImage())) {
            paintedMs = clock.elapsed();
            poll.stop();
            // Let the engine settle so the memory figure covers the shown page.
            QTimer::singleShot(500, &application, [&] {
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
    sampling = false;
    sampler.join();
    if (code != 0 || paintedMs < 0) {
        std::fprintf(stderr, "the start page was not painted within 30 s\n");
        return 1;
    }
    std::printf("startup_ms=%lld peak_pss_mb=%.1f peak_rss_sum_mb=%.1f\n",
                static_cast<long long>(paintedMs), peak.pssKb / 1024.0, peak.rssKb / 1024.0);
    return 0;
}
