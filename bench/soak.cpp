// Many checks through the real main window against a local TLS server that
// cycles through its answers: found, not found, refused, a redirect, a gzip
// body, and a failure (a listener that ends every handshake). Fails on any
// lost or wrong verdict; reports the resident memory at the start and the end.
//
//   soak [CHECKS]   (default 2000; stops after 20 minutes in any case)

#include "Gzip.h"
#include "HttpClient.h"
#include "LocalOnly.h"
#include "ModalWatcher.h"
#include "RunningServer.h"
#include "ScriptedServer.h"
#include "Startup.h"
#include "TestCertificates.h"
#include "ui_untMain.h"
#include "untMain.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QStatusBar>
#include <cstdio>
#include <malloc.h>

namespace {

long ResidentKb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}

// Lets the window and the view finish what is in flight (the last page's
// render) before memory is read, so the start and the end are read alike.
void Settle(QApplication &application) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 1500)
        application.processEvents(QEventLoop::AllEvents, 50);
}

// Waits up to 5 s for the view to paint the colour near the top left of the
// result area.
bool Painted(QApplication &application, TForm1 &form, const QColor &expected) {
    const QPoint probe = form.Controls().HtPanel1->mapTo(&form, QPoint(6, 6));
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 5000) {
        application.processEvents(QEventLoop::AllEvents, 50);
        const QColor seen = form.grab().toImage().pixelColor(probe);
        if (qAbs(seen.red() - expected.red()) <= 8 && qAbs(seen.green() - expected.green()) <= 8 &&
            qAbs(seen.blue() - expected.blue()) <= 8)
            return true;
    }
    return false;
}

const std::string Found =
    "[{\"Name\":\"Adobe\",\"LogoType\":\"png\",\"Description\":\"In 2013 <a "
    "href=\\\"https://a.example/\\\">Adobe</a> was breached.\",\"DataClasses\":[\"Passwords\"]}]";

constexpr int WarmUpChecks = 60;

} // namespace

int main(int argc, char *argv[]) {
    TalkDirectly();
    PrepareHtmlViews();
    QApplication application(argc, argv);
    const int checks = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 2000;

    TestCertificates certificates;
    TlsServer server(certificates.server.get(), certificates.serverKey.get());
    // Connections wait a second for the next request: the tests' server closes
    // them at once, which on a busy machine can beat the next check's request.
    server.Server().set_keep_alive_timeout(1);
    server.Server().Get("/api/v2/breachedaccount/found@example.org",
                        [](const httplib::Request &, httplib::Response &r) {
                            r.set_content(Found, "application/json");
                        });
    server.Server().Get("/api/v2/breachedaccount/gzip@example.org",
                        [](const httplib::Request &, httplib::Response &r) {
                            r.set_header("Content-Encoding", "gzip");
                            r.set_content(Gzip(QByteArray::fromStdString(Found)).toStdString(),
                                          "application/json; charset=utf-8");
                        });
    server.Server().Get("/api/v2/breachedaccount/moved@example.org",
                        [](const httplib::Request &, httplib::Response &r) {
                            r.status = 302;
                            r.set_header("Location", "found@example.org");
                        });
    server.Server().Get("/api/v2/breachedaccount/busy@example.org",
                        [](const httplib::Request &, httplib::Response &r) { r.status = 429; });
    server.Server().Get("/api/v2/breachedaccount/clean@example.org",
                        [](const httplib::Request &, httplib::Response &r) { r.status = 404; });
    server.Start();
    ScriptedServer broken([](int, const std::string &, const ScriptedServer &) {}, false);
    const QString good = QStringLiteral("https://127.0.0.1:%1/api/v2/").arg(server.Port());
    const QString bad = QStringLiteral("https://127.0.0.1:%1/api/v2/").arg(broken.Port());

    // The colour painted at the top left of the result area: the dark red band
    // of a found address or a refusal, the green one of nothing found, and
    // the bare (white) page after a failure.
    const QColor red(0x32, 0x0f, 0x0f), green(0x0f, 0x32, 0x12), white(Qt::white);
    struct Case {
        const char *input;
        bool failing;
        const char *status;
        const char *lastLine;
        QColor painted;
    };
    const Case cases[] = {
        {"found@example.org", false, "Status-Code = 200", "</html>", red},
        {"clean@example.org", false, "Status-Code = 404", "<br>", green},
        {"busy@example.org", false, "Status-Code = 429", "</div>", red},
        {"moved@example.org", false, "Status-Code = 200", "</html>", red},
        {"gzip@example.org", false, "Status-Code = 200", "</html>", red},
        {"x@example.org", true, "Fehler beim Abrufen des Serverzertifikats", " <body>", white},
    };

    TForm1 form;
    form.NetHTTPClient1->CaFile = certificates.caFile;
    form.show();
    Ui::TForm1 &ui = form.Controls();
    ModalWatcher watcher;
    Settle(application);
    const long shownKb = ResidentKb();
    // Warm up (the first checks fill the engine's and the libraries' caches),
    // then take the starting figure.
    for (int i = 0; i < WarmUpChecks; ++i) {
        const Case &c = cases[i % 6];
        ui.edtApiURL->setText(c.failing ? bad : good);
        ui.edtToCheck->setText(QString::fromLatin1(c.input));
        form.btnCheckClick(nullptr);
    }
    Settle(application);
    const long startKb = ResidentKb();

    QElapsedTimer clock;
    clock.start();
    int done = 0, wrong = 0;
    for (; done < checks && clock.elapsed() < 20 * 60 * 1000; ++done) {
        const Case &c = cases[done % 6];
        const int boxesBefore = int(watcher.Shown().size());
        ui.edtApiURL->setText(c.failing ? bad : good);
        ui.edtToCheck->setText(QString::fromLatin1(c.input));
        form.btnCheckClick(nullptr);
        const bool right = ui.StatusBarMain->currentMessage() == QLatin1String(c.status) &&
                           ui.HtPanel1->HTML().Lines().last() == QLatin1String(c.lastLine) &&
                           int(watcher.Shown().size()) - boxesBefore == (c.failing ? 1 : 0) &&
                           ui.btnCheck->isEnabled() && ui.Panel6->isHidden();
        if (!right) {
            ++wrong;
            std::fprintf(stderr, "check %d (%s) went wrong: %s\n", done, c.input,
                         qPrintable(ui.StatusBarMain->currentMessage()));
        }
        // Every 50th verdict must also reach the screen, not only the line list.
        if (done % 50 == 0 && !Painted(application, form, c.painted)) {
            ++wrong;
            std::fprintf(stderr, "check %d (%s): the verdict was not painted\n", done, c.input);
        }
        if (done % 500 == 0)
            std::fprintf(stderr, "after %d checks: %.1f MB resident, %.1f MB in use by malloc\n",
                         done, ResidentKb() / 1024.0, mallinfo2().uordblks / 1048576.0);
    }
    Settle(application);
    const long endKb = ResidentKb();
    std::printf("checks=%d wrong=%d seconds=%.0f rss_shown_mb=%.1f rss_start_mb=%.1f "
                "rss_end_mb=%.1f growth_mb=%.1f\n",
                done, wrong, clock.elapsed() / 1000.0, shownKb / 1024.0, startKb / 1024.0,
                endKb / 1024.0, (endKb - startKb) / 1024.0);
    return wrong == 0 && done == checks ? 0 : 1;
}
