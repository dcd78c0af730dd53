// The breach page for an answer of 1,000 breaches.
//
// 1. Lines only: the body through ParseBreachList and AppendBreachTable, as the
//    window runs them, against RapidJSON's own DOM parse of the same text's
//    UTF-8 bytes as the baseline (median of 41 each).
// 2. In the real view: the time from handing the answer to the main window until
//    the view has painted the page (median of 3).
//
// Prints one line: "lines_ms=<ms> dom_ms=<ms> ratio=<x> paint_ms=<ms>".

#include "Breaches.h"
#include "Median.h"
#include "Startup.h"
#include "THtPanel.h"
#include "TStringList.h"
#include "VerdictPages.h"
#include "ui_untMain.h"
#include "untMain.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <rapidjson/document.h>
#include <vector>

namespace {

QString BreachBody(int count) {
    QString body = QStringLiteral("[");
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            body += QLatin1Char(',');
        body +=
            QStringLiteral(
                "{\"Name\":\"Breach%1\",\"Title\":\"Breach %1\",\"Domain\":\"breach%1.example\","
                "\"BreachDate\":\"2019-05-%2\",\"AddedDate\":\"2019-06-01T10:00:00Z\","
                "\"ModifiedDate\":\"2019-06-01T10:00:00Z\",\"PwnCount\":%3,"
                "\"Description\":\"In May 2019, the service <a "
                "href=\\\"https://breach%1.example/notice\\\" "
                "target=\\\"_blank\\\" rel=\\\"noopener\\\">Breach %1</a> suffered a data breach "
                "that "
                "exposed %3 accounts. The data included email addresses, usernames and passwords "
                "stored as salted hashes. Weitere Informationen über die Lücke gibt es "
                "<a href=\\\"https://news.example/%1\\\">hier</a>.\","
                "\"LogoPath\":\"https://logos.example/Breach%1.png\",\"LogoType\":\"png\","
                "\"DataClasses\":[\"Email addresses\",\"Passwords\",\"Usernames\",\"IP "
                "addresses\"],"
                "\"IsVerified\":true,\"IsFabricated\":false,\"IsSensitive\":false,\"IsRetired\":"
                "false,"
                "\"IsSpamList\":false}")
                .arg(i, 4, 10, QLatin1Char('0'))
                .arg(i % 28 + 1, 2, 10, QLatin1Char('0'))
                .arg(100000 + i * 7919);
    }
    return body + QLatin1Char(']');
}

template <typename Work> double TimeMs(Work work) {
    QElapsedTimer clock;
    clock.start();
    work();
    return clock.nsecsElapsed() / 1e6;
}

bool ShowsBanner(const QImage &image) {
    const QColor c = image.pixelColor(8, 8);
    return c.red() < 0x90 && c.red() > c.blue() + 0x10;
}

} // namespace

int main(int argc, char *argv[]) {
    PrepareHtmlViews();
    QApplication application(argc, argv);
    UseFallbackFonts();

    const QString body = BreachBody(1000);
    const QByteArray bytes = body.toUtf8();
    const TBreachTableSettings settings{QCoreApplication::applicationDirPath() + QLatin1Char('/'),
                                        QStringLiteral("UTF-8")};

    // The window's own path: the table is built inside the page's update
    // bracket. The two are timed in turns, so both see the same machine.
    std::vector<double> linesTimes, domTimes;
    int lineCount = 0;
    for (int run = 0; run < 41; ++run) {
        linesTimes.push_back(TimeMs([&] {
            TStringList page;
            AppendVerdict(page, 200, body, false, settings);
            lineCount = page.Count();
        }));
        domTimes.push_back(TimeMs([&] {
            rapidjson::Document document;
            document.Parse(bytes.constData(), std::size_t(bytes.size()));
            if (document.HasParseError() || !document.IsArray())
                std::abort();
        }));
    }
    const double linesMs = Median(linesTimes);
    const double domMs = Median(domTimes);
    if (lineCount != 13 + 5 * 1000)
        return 1;

    TForm1 form;
    form.show();
    THtPanel &panel = *form.Controls().HtPanel1;
    QSignalSpy loaded(&panel, &THtPanel::PageLoaded);
    std::vector<double> paints;
    for (int run = 0; run < 3; ++run) {
        form.ResetPageToTemplate();
        if (!loaded.wait(15000))
            return 1;
        QTest::qWait(100);
        CheckingPassword = false;
        QElapsedTimer clock;
        clock.start();
        form.ShowJsonFile(200, body);
        while (!ShowsBanner(panel.grab().toImage())) {
            if (clock.elapsed() > 30000)
                return 1;
            QTest::qWait(5);
        }
        paints.push_back(clock.nsecsElapsed() / 1e6);
        loaded.clear();
    }

    std::printf("lines_ms=%.2f dom_ms=%.2f ratio=%.2f paint_ms=%.0f\n", linesMs, domMs,
                linesMs / domMs, Median(paints));
    return 0;
}
