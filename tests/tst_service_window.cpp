// The real main window against the local lookup service started here on
// 127.0.0.1: passwords from a small index and from a range server, and an
// address bridged to a fake version-3 server.
#include "AppTestMain.h"
#include "LocalOnly.h"
#include "ModalWatcher.h"
#include "RunningServer.h"
#include "ServiceSupport.h"

#include "RequestLog.h"
#include "Service.h"
#include "THtPanel.h"
#include "TStringList.h"
#include "Unit2.h"
#include "ui_untMain.h"
#include "untMain.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <memory>
#include <unistd.h>

using namespace ServiceSupport;

namespace {

constexpr const char *ApiKey = "fedcba9876543210fedcba9876543210";

const char *const V3Breaches =
    "[{\"Name\":\"Adobe\",\"Title\":\"Adobe\",\"Domain\":\"adobe.com\","
    "\"BreachDate\":\"2013-10-04\",\"PwnCount\":152445165,"
    "\"Description\":\"Im Oktober 2013 wurden Konten kopiert.\","
    "\"LogoPath\":\"https://logos.example/Adobe.png\","
    "\"DataClasses\":[\"Email addresses\",\"Password hints\"],\"IsVerified\":true}]";

} // namespace

class TestServiceWindow : public QObject {
    Q_OBJECT

private:
    QTemporaryDir folder;
    std::string indexFile;
    std::unique_ptr<hashindex::Index> index;
    std::unique_ptr<PlainServer> v3;
    std::unique_ptr<PlainServer> ranges;

private slots:
    void initTestCase() {
        TalkDirectly();
        QVERIFY(folder.isValid());
        indexFile = folder.filePath(QStringLiteral("pwned-sha1.idx")).toStdString();
        BuildIndex(indexFile, KnownPasswords());
        index = std::make_unique<hashindex::Index>(hashindex::Index::Open(indexFile));

        v3 = std::make_unique<PlainServer>();
        v3->Server().Get(R"(/api/v3/breachedaccount/(.*))",
                         [](const httplib::Request &request, httplib::Response &response) {
                             if (request.get_header_value("hibp-api-key") != ApiKey)
                                 response.status = 401;
                             else if (request.matches[1] == "found@example.org")
                                 response.set_content(V3Breaches, "application/json");
                             else
                                 response.status = 404;
                         });
        v3->Start();

        ranges = std::make_unique<PlainServer>();
        ranges->Server().Get(R"(/range/(.+))",
                             [this](const httplib::Request &request, httplib::Response &response) {
                                 std::uint32_t prefix = 0;
                                 hashindex::ParsePrefix(request.matches[1].str(), prefix);
                                 response.set_content(index->RangeText(prefix), "text/plain");
                             });
        ranges->Start();
    }

    void checksThroughTheService_data() {
        QTest::addColumn<bool>("fromIndex"); // else from the range server
        QTest::addColumn<int>("mode");       // 0 e-mail, 1 plain password, 2 password digest
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("shown");
        const QString found = QStringLiteral("Das Passwort ist in einer der Datenbanken enthalten");
        const QString notFound =
            QStringLiteral("Keine Einträge für das Passwort in einer der Datenbanken gefunden");
        QTest::newRow("index: password found") << true << 1 << "passwort1" << 200 << found;
        QTest::newRow("index: password with blank and umlaut")
            << true << 1 << "pass wort" << 200 << found;
        QTest::newRow("index: digest found") << true << 2 << "päss" << 200 << found;
        QTest::newRow("index: password not found")
            << true << 1 << "kein-leck-hier" << 404 << notFound;
        QTest::newRow("address found")
            << true << 0 << "found@example.org" << 200 << "Kompromittierte Felder:";
        QTest::newRow("address not found")
            << true << 0 << "nobody@example.org" << 404
            << "Ihre E-Mail-Adresse ist in keiner der bekannten Datenbanken enthalten.";
        QTest::newRow("ranges: password found") << false << 1 << "passwort1" << 200 << found;
        QTest::newRow("ranges: digest found") << false << 2 << "abc" << 200 << found;
        QTest::newRow("ranges: password not found")
            << false << 1 << "kein-leck-hier" << 404 << notFound;
    }
    void checksThroughTheService() {
        QFETCH(bool, fromIndex);
        QFETCH(int, mode);
        QFETCH(QString, typed);
        QFETCH(int, status);
        QFETCH(QString, shown);

        service::ServiceConfig config;
        config.port = 0;
        config.sha1Index = fromIndex ? indexFile : std::string();
        config.ntlmIndex.clear();
        config.rangeUpstream =
            fromIndex ? std::string()
                      : "http://127.0.0.1:" + std::to_string(ranges->Port()) + "/range/";
        config.accountUpstream = "http://127.0.0.1:" + std::to_string(v3->Port()) + "/api/v3/";
        config.apiKey = ApiKey;
        const int logFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        service::RequestLog log(logFd);
        service::Service lookup(config, log);
        lookup.Start();

        TForm1 form;
        form.SetForm2(std::make_unique<TForm2>());
        Ui::TForm1 &ui = form.Controls();
        ui.edtApiURL->setText(QStringLiteral("http://127.0.0.1:%1/api/v2/").arg(lookup.Port()));
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        if (mode > 0)
            ui.rd2->click();
        ui.chkUseHash->setChecked(mode == 2);

        const int rangeRequests = ranges->Requests();
        ModalWatcher watcher;
        ui.edtToCheck->setText(typed);
        ui.btnCheck->click();
        QCOMPARE(watcher.Texts(), QStringList());
        QCOMPARE(ui.StatusBarMain->currentMessage(),
                 QStringLiteral("Status-Code = %1").arg(status));
        const QString page = ui.HtPanel1->HTML().Lines().join(QLatin1Char('\n'));
        QVERIFY2(page.contains(shown), qPrintable(page.right(600)));
        if (mode == 0 && status == 200) {
            QVERIFY(page.contains(QStringLiteral("Adobe")));
            QVERIFY(page.contains(QStringLiteral("Email addresses, Password hints")));
        }
        // The index answers on its own; the range server sees a request only
        // when there is no index.
        QCOMPARE(ranges->Requests() > rangeRequests, !fromIndex && mode > 0);

        lookup.Drain();
        ::close(logFd);
    }
};

LEKMORA_APP_TEST_MAIN(TestServiceWindow)
#include "tst_service_window.moc"
