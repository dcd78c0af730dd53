// The result view shows pages that come from an outside service: these tests
// hold it to running no page script, loading nothing from the network and
// never following a link, while links are still reported and local pictures
// and pages of any size still show.

#include "AppTestMain.h"
#include "HtmlViewProbe.h"
#include "ScriptedServer.h"
#include "THtPanel.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>
#include <QWebEngineLoadingInfo>
#include <optional>

using namespace HtmlViewProbe;

class TestHtPanel : public QObject {
    Q_OBJECT

private:
    // Shows a panel with the given page and waits until it has loaded.
    static bool Show(THtPanel &panel, const QString &html) {
        panel.resize(600, 400);
        panel.show();
        QSignalSpy loaded(&panel, &THtPanel::PageLoaded);
        panel.HTML().SetText(html);
        return WaitForLoad(loaded) && loaded.first().first().toBool();
    }

    static QString FilledPage(const QColor &colour) {
        return QStringLiteral("<html><body style=\"margin:0;height:100vh;background:%1\">"
                              "</body></html>")
            .arg(colour.name());
    }

    // Opens a connection to the port and waits (bounded) until the server has
    // accepted it and hung up.
    static bool ConnectAndWaitForAccept(int port) {
        const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
        const timeval patience{10, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(quint16(port));
        char byte = 0;
        const bool accepted =
            ::connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
            ::recv(socket, &byte, 1, 0) == 0;
        ::close(socket);
        return accepted;
    }

    // The colour the view has painted in the middle of the page.
    static QColor PaintedColour(THtPanel &panel) {
        const QImage shot = panel.grab().toImage();
        return shot.pixelColor(shot.width() / 2, shot.height() / 2);
    }

private slots:
    // A check resets the page and appends its verdict while the reset's load
    // may still be under way. Whatever stage that load has reached when the
    // verdict comes, the verdict is the page that ends up painted, and the
    // load signal speaks of it alone. The verdict comes inside the signal
    // that the engine gives at that stage.
    void newestRenderIsPaintedWhenLoadsOverlap_data() {
        QTest::addColumn<QString>("stage");
        QTest::newRow("before the reset's load starts") << "none";
        QTest::newRow("load started") << "started";
        QTest::newRow("load progressing") << "progress";
        QTest::newRow("load finished") << "finished";
    }
    void newestRenderIsPaintedWhenLoadsOverlap() {
        QFETCH(QString, stage);
        const QColor reset(Qt::white), verdict(0x34, 0x8f, 0x38);
        THtPanel panel;
        QVERIFY(Show(panel, FilledPage(QColor(0x88, 0xbf, 0xe8))));
        std::optional<QSignalSpy> loaded; // from the verdict on
        const auto showVerdict = [&] {
            if (loaded)
                return;
            loaded.emplace(&panel, &THtPanel::PageLoaded);
            panel.HTML().SetText(FilledPage(verdict));
        };
        QWebEnginePage *page = panel.Page();
        const auto once = Qt::SingleShotConnection;
        if (stage == QLatin1String("started"))
            connect(page, &QWebEnginePage::loadStarted, &panel, showVerdict, once);
        else if (stage == QLatin1String("progress"))
            connect(page, &QWebEnginePage::loadProgress, &panel, showVerdict, once);
        else if (stage == QLatin1String("finished"))
            connect(page, &QWebEnginePage::loadFinished, &panel, showVerdict, once);
        panel.HTML().SetText(FilledPage(reset));
        if (stage == QLatin1String("none"))
            showVerdict();
        QTRY_VERIFY_WITH_TIMEOUT(loaded.has_value(), 15000);
        QVERIFY(WaitForLoad(*loaded));
        QVERIFY(loaded->first().first().toBool());
        // The page that the signal reports is the verdict, not the reset.
        QCOMPARE(Evaluate(panel, QStringLiteral("getComputedStyle(document.body).backgroundColor"))
                     .toString(),
                 QStringLiteral("rgb(52, 143, 56)"));
        QTRY_COMPARE_WITH_TIMEOUT(PaintedColour(panel), verdict, 5000);
    }

    void everyChangeRendersAndABracketRendersOnce() {
        THtPanel panel;
        const int before = panel.RenderCount();
        panel.HTML().Add(QStringLiteral("<p>a</p>"));
        panel.HTML().Add(QStringLiteral("<p>b</p>"));
        QCOMPARE(panel.RenderCount(), before + 2);

        panel.HTML().BeginUpdate();
        for (int i = 0; i < 50; ++i)
            panel.HTML().Add(QStringLiteral("<p>%1</p>").arg(i));
        QCOMPARE(panel.RenderCount(), before + 2);
        panel.HTML().EndUpdate();
        QCOMPARE(panel.RenderCount(), before + 3);
    }

    void pageTextIsWhatTheListHolds() {
        THtPanel panel;
        QVERIFY(Show(panel, QStringLiteral("<html><body><p id=x>Grüße €</p></body></html>")));
        QCOMPARE(
            Evaluate(panel, QStringLiteral("document.getElementById('x').textContent")).toString(),
            QStringLiteral("Grüße €"));
    }

    void leftClickOnLinkIsReportedAndNotFollowed_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("target");
        QTest::newRow("https") << "<a id=l href='https://example.com/a b'>x</a>"
                               << "https://example.com/a b";
        QTest::newRow("capital scheme") << "<a id=l href='HTTPS://Example.COM/'>x</a>"
                                        << "HTTPS://Example.COM/";
        QTest::newRow("new window") << "<a id=l href='http://example.com/' target='_blank'>x</a>"
                                    << "http://example.com/";
        QTest::newRow("relative") << "<a id=l href='info.html'>x</a>"
                                  << "info.html";
        QTest::newRow("no href") << "<a id=l>x</a>"
                                 << "";
        QTest::newRow("text inside link") << "<a href='https://example.com/'><b id=l>bold</b></a>"
                                          << "https://example.com/";
    }
    void leftClickOnLinkIsReportedAndNotFollowed() {
        QFETCH(QString, link);
        QFETCH(QString, target);
        THtPanel panel;
        QVERIFY(Show(panel, QStringLiteral("<html><body><p>") + link +
                                QStringLiteral("</p></body></html>")));
        const QUrl page = panel.Page()->url();
        QSignalSpy clicked(&panel, &THtPanel::OnUrlClick);
        QSignalSpy loaded(&panel, &THtPanel::PageLoaded);
        QSignalSpy started(panel.Page(), &QWebEnginePage::loadStarted);

        QTest::mouseClick(InputWidget(panel), Qt::LeftButton, {},
                          CentreOf(panel, QStringLiteral("l")));
        QVERIFY(clicked.wait(5000));
        QCOMPARE(clicked.count(), 1);
        QCOMPARE(clicked.first().first().toString(), target);

        // The page runs a click to its end, the link's own action included,
        // before it answers a script sent after the click was reported; a
        // followed link would have begun its load by then.
        QVERIFY(Evaluate(panel, QStringLiteral("document.getElementById('l') !== null")).toBool());
        QCOMPARE(started.count(), 0);
        QCOMPARE(panel.Page()->url(), page);
        QCOMPARE(loaded.count(), 0);
    }

    void rightClickOnLinkDoesNothing() {
        THtPanel panel;
        QVERIFY(Show(panel, QStringLiteral("<a id=l href='https://example.com/'>link</a> "
                                           "<a id=m href='later'>later</a>")));
        QSignalSpy clicked(&panel, &THtPanel::OnUrlClick);
        QTest::mouseClick(InputWidget(panel), Qt::RightButton, {},
                          CentreOf(panel, QStringLiteral("l")));
        // A left click on another link is reported after anything the right
        // click would have caused: once it is, only it may have been seen.
        QTest::mouseClick(InputWidget(panel), Qt::LeftButton, {},
                          CentreOf(panel, QStringLiteral("m")));
        QTRY_VERIFY_WITH_TIMEOUT(!clicked.isEmpty() && clicked.last().first() == "later", 5000);
        QCOMPARE(clicked.count(), 1);
        QCOMPARE(panel.View()->contextMenuPolicy(), Qt::NoContextMenu);
    }

    void pageScriptsDoNotRun() {
        THtPanel panel;
        QVERIFY(Show(
            panel,
            QStringLiteral(
                "<html><head><title>before</title></head><body>"
                "<script>document.title = 'ran'; document.body.setAttribute('data-ran', "
                "'1');</script>"
                "<img id=i src=\"data:,\" onerror=\"document.body.setAttribute('data-ran', '2')\">"
                "</body></html>")));
        // The load ends after the page's inline scripts and its pictures'
        // error events (the load waits for its pictures): no wait beyond it.
        QVERIFY(Evaluate(panel, QStringLiteral("document.body.getAttribute('data-ran') === null"))
                    .toBool());
        QCOMPARE(Evaluate(panel, QStringLiteral("document.title")).toString(),
                 QStringLiteral("before"));
        QCOMPARE(panel.Page()->title(), QStringLiteral("before"));
    }

    void nothingIsLoadedFromTheNetwork_data() {
        QTest::addColumn<QString>("scheme");
        QTest::newRow("http") << "http";
        QTest::newRow("https") << "https";
    }
    void nothingIsLoadedFromTheNetwork() {
        QFETCH(QString, scheme);
        // Counts every connection, whatever would have been said on it.
        ScriptedServer server([](int, const std::string &, const ScriptedServer &) {}, false);
        const QString base = QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(server.Port());
        THtPanel panel;
        QVERIFY(Show(
            panel,
            QStringLiteral("<html><head><link rel=stylesheet href=\"%1/style.css\">"
                           "<link rel=preconnect href=\"%1/\"><link rel=prefetch href=\"%1/next\">"
                           "<style>body { background: url(%1/back.png) }</style></head><body>"
                           "<img src=\"%1/logo.png\"><iframe src=\"%1/frame.html\"></iframe>"
                           "<video src=\"%1/clip.mp4\" autoplay></video>"
                           "<meta http-equiv=\"refresh\" content=\"0; url=%1/next.html\">"
                           "<form id=f action=\"%1/send\"><input name=q value=1></form>"
                           "</body></html>")
                .arg(base)));
        // The page's requests start before its load ends (the load waits for
        // its style sheets, pictures and frames). A connection opened now is
        // accepted after any of theirs: once it is, the count is complete.
        QVERIFY(ConnectAndWaitForAccept(server.Port()));
        QCOMPARE(server.Connections(), 1);
        QVERIFY(!panel.Page()->url().scheme().startsWith(QLatin1String("http")));
    }

    void localPicturesShow() {
        const QString picture = QFINDTESTDATA("../src/app/pictures/logo.png");
        QVERIFY(!picture.isEmpty());
        THtPanel panel;
        QVERIFY(Show(
            panel,
            QStringLiteral("<img id=i src=\"%1\">").arg(QFileInfo(picture).absoluteFilePath())));
        QTRY_COMPARE_WITH_TIMEOUT(
            Evaluate(panel, QStringLiteral("document.getElementById('i').naturalWidth")).toInt(),
            160, 5000);
    }

    void pagesOfAnySizeRender() {
        // Well beyond the 2 MB that a page handed over as a data address may have.
        QString html = QStringLiteral("<html><body>");
        const QString row = QStringLiteral("<p>%1</p>").arg(QString(100, QLatin1Char('x')));
        while (html.size() < 3 * 1024 * 1024)
            html += row;
        html += QStringLiteral("<p id=last>end</p></body></html>");
        THtPanel panel;
        QVERIFY(Show(panel, html));
        QCOMPARE(Evaluate(panel, QStringLiteral("document.getElementById('last').textContent"))
                     .toString(),
                 QStringLiteral("end"));
    }
};

LEKMORA_APP_TEST_MAIN(TestHtPanel)
#include "tst_htpanel.moc"
