// The local lookup service without a window: in-process on 127.0.0.1 for
// the answers, and the real program as a child for key files and draining.
#include "LocalOnly.h"
#include "RunningServer.h"
#include "ScriptedServer.h"
#include "ServiceSupport.h"

#include "AccountBridge.h"
#include "BreachCatalogue.h"
#include "RangeAnswer.h"
#include "RequestLog.h"
#include "RequestTarget.h"
#include "ScopedEnvironment.h"
#include "Service.h"
#include "ServiceConfig.h"
#include "Upstream.h"
#include "hashindex/Digest.h"
#include "hashindex/HashIndex.h"
#include "hashindex/IndexPath.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace ServiceSupport;

namespace {

// A key only the fake v3 server knows.
constexpr const char *ApiKey = "0123456789abcdef0123456789abcdef";

// Two breaches as version 3 lists them.
const char *const V3Breaches =
    "[{\"Name\":\"Adobe\",\"Title\":\"Adobe\",\"Domain\":\"adobe.com\","
    "\"BreachDate\":\"2013-10-04\",\"AddedDate\":\"2013-12-04T00:00:00Z\","
    "\"PwnCount\":152445165,\"Description\":\"In <a href=\\\"x\\\">2013</a>\","
    "\"LogoPath\":\"https://logos.example/Adobe.PNG\","
    "\"DataClasses\":[\"Email addresses\",\"Passwords\"],"
    "\"IsVerified\":true,\"IsSpamList\":false},"
    "{\"Name\":\"Zed\",\"LogoPath\":null,\"DataClasses\":[]}]";

std::string Hex(const hashindex::Hash &hash) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < 20; ++i) {
        text += Digits[hash[i] >> 4];
        text += Digits[hash[i] & 0x0F];
    }
    return text;
}

QStringList Lines(const std::string &body) {
    return body.empty() ? QStringList()
                        : QString::fromStdString(body).split(QStringLiteral("\r\n"));
}

// A running service that drains when it goes; its log goes nowhere or into
// the file given.
struct Running {
    explicit Running(service::ServiceConfig config, const QString &logFile = {})
        : logFd(logFile.isEmpty() ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                                  : ::open(QFile::encodeName(logFile).constData(),
                                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600))
        , log(logFd)
        , server(std::move(config), log) {
        server.Start();
    }
    ~Running() {
        server.Drain();
        ::close(logFd);
    }
    int Port() const { return server.Port(); }

    int logFd = -1;
    service::RequestLog log;
    service::Service server;
};

// The network service's list of breaches, and a newer one.
const std::string Catalogue = "[{\"Name\":\"Adobe\",\"PwnCount\":152445165},{\"Name\":\"Zed\"}]";
const std::string NewerCatalogue = "[{\"Name\":\"Adobe\"},{\"Name\":\"Zed\"},{\"Name\":\"Neu\"}]";

QByteArray FileBytes(const QString &name) {
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A catalogue in a folder of its own, fetched through the real upstream
// thread from a test server, its log in a file. Every look-up it is asked
// for is let through (no least gap); a failure is not tried again unasked.
struct CatalogueRun {
    explicit CatalogueRun(int port)
        : logFd(::open(QFile::encodeName(LogFile()).constData(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600))
        , log(logFd)
        , upstream(UpstreamSettings()) {
        settings.file = File().toStdString();
        settings.url = "http://127.0.0.1:" + std::to_string(port) + "/api/v3/breaches";
        settings.askedGap = 0s;
        settings.retryGap = 24h; // a failed fetch is tried again only when asked
    }
    ~CatalogueRun() {
        catalogue.reset(); // before the upstream it asks
        ::close(logFd);
    }
    static service::Upstream::Settings UpstreamSettings() {
        service::Upstream::Settings settings;
        settings.timeout = 5s;
        return settings;
    }
    QString File() const { return folder.filePath(QStringLiteral("breaches.json")); }
    QString LogFile() const { return folder.filePath(QStringLiteral("log")); }
    void Start() {
        catalogue.emplace(settings, upstream, log);
        catalogue->Start();
    }
    // Waits for the n-th fetch to end; false when it did not within 20 s.
    bool Fetched(std::uint64_t n) { return catalogue->WaitForFetches(n, 20s) >= n; }

    QTemporaryDir folder;
    int logFd;
    service::RequestLog log;
    service::Upstream upstream;
    service::BreachCatalogue::Settings settings;
    std::optional<service::BreachCatalogue> catalogue;
};

} // namespace

class TestService : public QObject {
    Q_OBJECT

private:
    QTemporaryDir folder;
    QString indexFile;
    std::unique_ptr<hashindex::Index> index;
    hashindex::Hash bigRangeHash{};

    // No index, no network, no key: each test turns on what it needs.
    service::ServiceConfig BareConfig() const {
        service::ServiceConfig config;
        config.port = 0;
        config.sha1Index.clear();
        config.ntlmIndex.clear();
        config.rangeUpstream.clear();
        config.accountUpstream = "http://127.0.0.1:1/api/v3/";
        config.upstreamTimeout = 2s;
        return config;
    }
    service::ServiceConfig IndexConfig() const {
        service::ServiceConfig config = BareConfig();
        config.sha1Index = indexFile.toStdString();
        return config;
    }

    // A copy of the test index with every bucket overwritten and the header
    // and table of contents intact: it opens, and reading a range finds the
    // damage. Empty when it could not be made.
    QString DamagedCopy(const QString &name) const {
        const QString damaged = folder.filePath(name);
        QFile::remove(damaged);
        QFile file(damaged);
        if (!QFile::copy(indexFile, damaged) || !file.open(QIODevice::ReadWrite))
            return {};
        constexpr qint64 BucketsStart = 4096 + 8 * ((1 << 20) + 1);
        if (!file.seek(BucketsStart) ||
            file.write(QByteArray(file.size() - BucketsStart - 8, '\xff')) < 0)
            return {};
        return damaged;
    }

    // A range server that answers from the test index, as the network
    // service does: the stored lines and a padding line.
    std::unique_ptr<PlainServer> NewRangeServer(std::chrono::milliseconds delay = 0ms) {
        auto server = std::make_unique<PlainServer>();
        server->Server().Get(R"(/range/(.+))", [this, delay](const httplib::Request &request,
                                                             httplib::Response &response) {
            std::this_thread::sleep_for(delay);
            std::uint32_t prefix = 0;
            hashindex::ParsePrefix(request.matches[1].str(), prefix);
            std::string body = index->RangeText(prefix);
            body += body.empty() ? "" : "\r\n";
            body += "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF:0";
            response.set_content(body, "text/plain");
        });
        server->Start();
        return server;
    }

private slots:
    void initTestCase() {
        TalkDirectly();
        QVERIFY(folder.isValid());
        indexFile = folder.filePath(QStringLiteral("pwned-sha1.idx"));
        bigRangeHash = hashindex::Sha1Of("big range");
        BuildIndex(indexFile.toStdString(), KnownPasswords(), bigRangeHash);
        index = std::make_unique<hashindex::Index>(hashindex::Index::Open(indexFile.toStdString()));
    }

    void rangeAnswersAreTheIndexLines_data() {
        QTest::addColumn<QString>("prefix");
        QTest::newRow("a few lines")
            << QString::fromStdString(Hex(hashindex::Sha1Of("abc")).substr(0, 5));
        QTest::newRow("over a thousand lines")
            << QString::fromStdString(Hex(bigRangeHash).substr(0, 5));
        QTest::newRow("empty") << QStringLiteral("00000");
    }
    void rangeAnswersAreTheIndexLines() {
        QFETCH(QString, prefix);
        Running running(IndexConfig());
        const std::string target = "/range/" + prefix.toStdString();
        const Reply reply = Get(running.Port(), target);
        std::uint32_t number = 0;
        QVERIFY(hashindex::ParsePrefix(prefix.toStdString(), number));
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, index->RangeText(number));
        QVERIFY(!reply.Header("etag").empty());
        QVERIFY(service::ParseHttpDate(reply.Header("last-modified")).has_value());
        QVERIFY(reply.Header("cache-control").find("max-age=") != std::string::npos);

        // The index tool's refresh asks again with what it got.
        const Reply same = Get(running.Port(), target, "If-None-Match: " + reply.Header("etag"));
        QCOMPARE(same.status, 304);
        QCOMPARE(same.body, std::string());
        QCOMPARE(same.Header("etag"), reply.Header("etag"));
        QCOMPARE(Get(running.Port(), target, "If-None-Match: \"other\"").status, 200);
        QCOMPARE(Get(running.Port(), target, "If-Modified-Since: " + reply.Header("last-modified"))
                     .status,
                 304);
        QCOMPARE(Get(running.Port(), target + "?mode=ntlm").status, 503); // no NTLM index
    }

    void paddingFillsTo800To1000Lines() {
        Running running(IndexConfig());
        const hashindex::Hash abc = hashindex::Sha1Of("abc");
        const std::string prefix = Hex(abc).substr(0, 5);
        const QStringList real = Lines(index->RangeText(hashindex::PrefixOf(abc)));
        QVERIFY(!real.isEmpty());
        const QRegularExpression padLine(QStringLiteral("^[0-9A-F]{35}:0$"));
        QSet<int> sizes;
        for (int round = 0; round < 12; ++round) {
            const Reply reply = Get(running.Port(), "/range/" + prefix, "Add-Padding: true");
            QCOMPARE(reply.status, 200);
            const QStringList lines = Lines(reply.body);
            QVERIFY2(lines.size() >= 800 && lines.size() <= 1000,
                     qPrintable(QString::number(lines.size())));
            sizes.insert(int(lines.size()));
            // Different bytes each time: a weak tag only.
            QCOMPARE(QString::fromStdString(reply.Header("etag")).left(3), QStringLiteral("W/\""));
            QStringList kept;
            for (const QString &line : lines) {
                if (real.contains(line))
                    kept << line;
                else
                    QVERIFY2(padLine.match(line).hasMatch(), qPrintable(line));
            }
            QCOMPARE(kept, real); // every real line, in its order
            QStringList sorted = lines;
            sorted.sort();
            QCOMPARE(lines, sorted); // padding is not told apart by its place
        }
        QVERIFY(sizes.size() > 1);

        // NTLM suffixes are shorter; an empty range is all padding.
        service::PadRandom random(1);
        std::string padded;
        service::PadRange("", hashindex::HashKind::Ntlm, random, padded);
        const QStringList ntlm = Lines(padded);
        QVERIFY(ntlm.size() >= 800 && ntlm.size() <= 1000);
        QVERIFY(ntlm.filter(QRegularExpression(QStringLiteral("^[0-9A-F]{27}:0$"))).size() ==
                ntlm.size());
        QStringList ntlmSorted = ntlm;
        ntlmSorted.sort();
        QCOMPARE(ntlm, ntlmSorted);
        QCOMPARE(QSet<QString>(ntlm.begin(), ntlm.end()).size(), ntlm.size());

        // A range with more lines than that comes back as it is.
        const std::uint32_t big = hashindex::PrefixOf(bigRangeHash);
        const Reply reply =
            Get(running.Port(), "/range/" + hashindex::PrefixText(big), "Add-Padding: true");
        QCOMPARE(reply.body, index->RangeText(big));
    }

    void passwordFromTheIndex_data() {
        QTest::addColumn<QString>("value"); // as the window escapes it
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::newRow("plain") << "passwort1" << 200 << "42";
        QTest::newRow("blank as +") << "pass+wort" << 200 << "5";
        QTest::newRow("umlaut as UTF-8") << "p%C3%A4ss" << 200 << "7";
        QTest::newRow("digest, lower case")
            << "a9993e364706816aba3e25717850c26c9cd0d89d" << 200 << "3";
        QTest::newRow("digest, upper case")
            << "A9993E364706816ABA3E25717850C26C9CD0D89D" << 200 << "3";
        QTest::newRow("not in the list") << "kein-leck-hier" << 404 << "";
        QTest::newRow("39 hex digits are a password")
            << "a9993e364706816aba3e25717850c26c9cd0d89" << 404 << "";
    }
    void passwordFromTheIndex() {
        QFETCH(QString, value);
        QFETCH(int, status);
        QFETCH(QString, body);
        Running running(IndexConfig());
        const Reply reply = Get(running.Port(), "/api/v2/pwnedpassword/" + value.toStdString());
        QCOMPARE(reply.status, status);
        QCOMPARE(QString::fromStdString(reply.body), body);
    }

    void passwordFromTheRangeServer() {
        auto ranges = NewRangeServer();
        service::ServiceConfig config = BareConfig();
        config.rangeUpstream = "http://127.0.0.1:" + std::to_string(ranges->Port()) + "/range/";
        Running running(config);

        Reply reply = Get(running.Port(), "/api/v2/pwnedpassword/passwort1");
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, std::string("42"));
        QCOMPARE(Get(running.Port(), "/api/v2/pwnedpassword/kein-leck-hier").status, 404);
        QCOMPARE(ranges->Requests(), 2);
        // The same range again comes from memory.
        reply = Get(running.Port(), "/api/v2/pwnedpassword/" + Hex(hashindex::Sha1Of("passwort1")));
        QCOMPARE(reply.status, 200);
        QCOMPARE(ranges->Requests(), 2);

        // Only five hex digits and the padding header ever left.
        const QRegularExpression rangeOnly(QStringLiteral("^/range/[0-9A-F]{5}$"));
        for (const SeenRequest &seen : ranges->Seen()) {
            QVERIFY2(rangeOnly.match(QString::fromStdString(seen.target)).hasMatch(),
                     seen.target.c_str());
            const auto padding = seen.headers.find("Add-Padding");
            QVERIFY(padding != seen.headers.end());
            QCOMPARE(padding->second, std::string("true"));
        }
    }

    void noSourceNamesTheConfiguredIndex_data() {
        QTest::addColumn<QString>("index"); // as configured
        QTest::addColumn<QString>("named"); // in the 503 text
        QTest::newRow("packaged path")
            << "/var/lib/brenvik-lekmora/pwned-sha1.idx"
            << "lekmora-index download -o /var/lib/brenvik-lekmora/pwned-sha1.idx)";
        QTest::newRow("path with a blank")
            << "/srv/mein index/pwned-sha1.idx"
            << "lekmora-index download -o '/srv/mein index/pwned-sha1.idx')";
        QTest::newRow("none configured") << ""
                                         << "index = ";
    }
    void noSourceNamesTheConfiguredIndex() {
        QFETCH(QString, index);
        QFETCH(QString, named);
        service::ServiceConfig config = BareConfig();
        config.sha1Index = index.toStdString(); // missing: waited for, never loaded
        Running running(config);
        const Reply reply = Get(running.Port(), "/api/v2/pwnedpassword/passwort1");
        QCOMPARE(reply.status, 503);
        QVERIFY2(reply.body.find(named.toStdString()) != std::string::npos, reply.body.c_str());
        QVERIFY(reply.body.find(".local/share") == std::string::npos);
        QVERIFY(reply.body.find("range-upstream") != std::string::npos);
    }

    void badRequests_data() {
        QTest::addColumn<QByteArray>("request");
        const auto get = [](const QByteArray &target, const QByteArray &headers = {}) {
            return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                   "Connection: close\r\n\r\n";
        };
        QTest::newRow("overlong") << get("/api/v2/pwnedpassword/" + QByteArray(5000, 'a'));
        QTest::newRow("broken escape") << get("/api/v2/pwnedpassword/ab%zzc");
        QTest::newRow("escape cut off") << get("/api/v2/pwnedpassword/ab%4");
        QTest::newRow("not UTF-8") << get("/api/v2/pwnedpassword/%C3%28");
        QTest::newRow("raw bytes, not UTF-8") << get("/api/v2/pwnedpassword/\xff\xfe");
        QTest::newRow("NUL") << get("/api/v2/pwnedpassword/a%00b");
        QTest::newRow("41 hex digits") << get("/api/v2/pwnedpassword/" + QByteArray(41, 'a'));
        QTest::newRow("nothing to check") << get("/api/v2/pwnedpassword/");
        QTest::newRow("address with a line break") << get("/api/v2/breachedaccount/a%0Ab@c.d");
        QTest::newRow("not a hex digit") << get("/range/ABCDG");
        QTest::newRow("six digits") << get("/range/ABCDEF");
        QTest::newRow("unknown mode") << get("/range/ABCDE?mode=md5");
        QTest::newRow("oversized header")
            << get("/health", "X-Big: " + QByteArray(20000, 'x') + "\r\n");
        QTest::newRow("not HTTP") << QByteArray("HELLO\r\n\r\n");
        QTest::newRow("a body on GET")
            << QByteArray("GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
    }
    void badRequests() {
        QFETCH(QByteArray, request);
        Running running(IndexConfig());
        const Reply reply = Exchange(running.Port(), request.toStdString());
        QCOMPARE(reply.status, 400);
        QVERIFY(!reply.body.empty());
        // The service is still there for the next one.
        QCOMPARE(Get(running.Port(), "/health").status, 200);
    }

    // A body whose end the service cannot know: 400, and the connection
    // closes, so that what follows is never taken for a request.
    void untrustedFramingIsRefusedAndClosed_data() {
        QTest::addColumn<QByteArray>("head");
        QTest::newRow("xchunked") << QByteArray("HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n");
        QTest::newRow("chunked, gzip")
            << QByteArray("HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n");
        QTest::newRow("gzip") << QByteArray("HTTP/1.1\r\nTransfer-Encoding: gzip\r\n");
        QTest::newRow("empty coding") << QByteArray("HTTP/1.1\r\nTransfer-Encoding: \r\n");
        QTest::newRow("chunked on HTTP/1.0")
            << QByteArray("HTTP/1.0\r\nTransfer-Encoding: chunked\r\n");
        QTest::newRow("chunked and a length")
            << QByteArray("HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n");
        QTest::newRow("length and chunked")
            << QByteArray("HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n");
        QTest::newRow("a chunked body")
            << QByteArray("HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n");
    }
    void untrustedFramingIsRefusedAndClosed() {
        QFETCH(QByteArray, head);
        Running running(IndexConfig());
        // What a proxy in front would take for a body is a second request
        // here, unless the connection ends.
        const std::string request = "GET /health " + head.toStdString() +
                                    "Host: 127.0.0.1\r\n\r\n"
                                    "0\r\n\r\n"
                                    "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        const Reply reply = Exchange(running.Port(), request);
        QCOMPARE(reply.status, 400);
        QCOMPARE(reply.Header("connection"), std::string("close"));
        QVERIFY2(reply.body.find("HTTP/1.1") == std::string::npos, reply.body.c_str());
        QCOMPARE(Get(running.Port(), "/health").status, 200);
    }

    // DNS rebinding and pages in the user's browser: only requests for this
    // machine's loopback names with the service's port (or the configured
    // names) and from no foreign page are answered.
    void hostAndOriginAreChecked_data() {
        QTest::addColumn<QByteArray>("headers"); // PORT: the service's port
        QTest::addColumn<int>("status");
        const auto row = [](const char *name, const char *headers, int status) {
            QTest::newRow(name) << QByteArray(headers) << status;
        };
        row("loopback with the port", "Host: 127.0.0.1:PORT\r\n", 200);
        row("localhost", "Host: localhost:PORT\r\n", 200);
        row("LOCALHOST", "Host: LOCALHOST:PORT\r\n", 200);
        row("another 127 address", "Host: 127.1.2.3:PORT\r\n", 200);
        row("IPv6 loopback", "Host: [::1]:PORT\r\n", 200);
        row("loopback without a port", "Host: 127.0.0.1\r\n", 200);
        row("loopback, another port", "Host: 127.0.0.1:1\r\n", 421);
        row("foreign name", "Host: evil.example\r\n", 421);
        row("foreign name, our port", "Host: evil.example:PORT\r\n", 421);
        row("localhost as a subdomain", "Host: localhost.evil.example:PORT\r\n", 421);
        row("127 as a subdomain", "Host: 127.0.0.1.evil.example:PORT\r\n", 421);
        row("foreign IPv6", "Host: [2001:db8::1]:PORT\r\n", 421);
        row("user info", "Host: evil.example@127.0.0.1:PORT\r\n", 421);
        row("allowed name", "Host: lekmora.example\r\n", 200);
        row("allowed name, any port", "Host: Lekmora.Example:8080\r\n", 200);
        row("allowed name with its port", "Host: proxy.example:8443\r\n", 200);
        row("allowed name, another port", "Host: proxy.example:9000\r\n", 421);
        row("no Host", "", 400);
        row("two Hosts", "Host: 127.0.0.1:PORT\r\nHost: 127.0.0.1:PORT\r\n", 400);
        row("own origin", "Host: 127.0.0.1:PORT\r\nOrigin: http://127.0.0.1:PORT\r\n", 200);
        row("localhost origin", "Host: 127.0.0.1:PORT\r\nOrigin: http://localhost:PORT\r\n", 200);
        row("allowed origin", "Host: lekmora.example\r\nOrigin: https://lekmora.example\r\n", 200);
        row("foreign origin", "Host: 127.0.0.1:PORT\r\nOrigin: https://evil.example\r\n", 403);
        row("rebound page", "Host: evil.example:PORT\r\nOrigin: http://evil.example:PORT\r\n", 421);
        row("null origin", "Host: 127.0.0.1:PORT\r\nOrigin: null\r\n", 403);
        row("local page on another port",
            "Host: 127.0.0.1:PORT\r\nOrigin: http://localhost:8080\r\n", 403);
        row("loopback origin on port 80", "Host: 127.0.0.1:PORT\r\nOrigin: http://127.0.0.1\r\n",
            403);
        row("allowed name, other port as origin",
            "Host: proxy.example:8443\r\nOrigin: https://proxy.example\r\n", 403);
        row("cross-site", "Host: 127.0.0.1:PORT\r\nSec-Fetch-Site: cross-site\r\n", 403);
        row("same-origin", "Host: 127.0.0.1:PORT\r\nSec-Fetch-Site: same-origin\r\n", 200);
        row("typed address", "Host: 127.0.0.1:PORT\r\nSec-Fetch-Site: none\r\n", 200);
    }
    void hostAndOriginAreChecked() {
        QFETCH(QByteArray, headers);
        QFETCH(int, status);
        service::ServiceConfig config = IndexConfig();
        config.allowedHosts = {"lekmora.example", "proxy.example:8443"};
        Running running(config);
        headers.replace("PORT", QByteArray::number(running.Port()));
        const Reply reply =
            Exchange(running.Port(), "GET /api/v2/pwnedpassword/passwort1 HTTP/1.1\r\n" +
                                         headers.toStdString() + "Connection: close\r\n\r\n");
        QCOMPARE(reply.status, status);
        QCOMPARE(reply.body, status == 200 ? std::string("42") : reply.body);
        QVERIFY(!reply.body.empty());
        // HTTP/1.0 has no Host to check.
        QCOMPARE(Exchange(running.Port(), "GET /health HTTP/1.0\r\n\r\n").status, 200);
    }

    void foreignRequestsNeverUseTheKey() {
        PlainServer v3;
        v3.Server().Get(R"(/api/v3/breachedaccount/(.*))",
                        [](const httplib::Request &, httplib::Response &response) {
                            response.set_content(V3Breaches, "application/json");
                        });
        v3.Start();
        auto ranges = NewRangeServer();
        const QString keyFile = folder.filePath(QStringLiteral("key"));
        WriteFile(keyFile, QByteArray(ApiKey) + "\n", 0600);
        service::ServiceConfig config = BareConfig();
        config.accountUpstream = "http://127.0.0.1:" + std::to_string(v3.Port()) + "/api/v3/";
        config.rangeUpstream = "http://127.0.0.1:" + std::to_string(ranges->Port()) + "/range/";
        config.apiKey = service::ReadApiKey(keyFile.toStdString());
        Running running(config);
        const std::string port = std::to_string(running.Port());

        for (const std::string &foreign :
             {"Host: 127.0.0.1:" + port + "\r\nSec-Fetch-Site: cross-site\r\n",
              "Host: 127.0.0.1:" + port + "\r\nOrigin: https://evil.example\r\n",
              "Host: evil.example:" + port + "\r\n"}) {
            for (const char *target :
                 {"/api/v2/breachedaccount/found@example.org", "/api/v2/pwnedpassword/passwort1"}) {
                const Reply reply =
                    Exchange(running.Port(), "GET " + std::string(target) + " HTTP/1.1\r\n" +
                                                 foreign + "Connection: close\r\n\r\n");
                QVERIFY2(reply.status == 403 || reply.status == 421, foreign.c_str());
            }
        }
        QCOMPARE(v3.Requests(), 0);
        QCOMPARE(ranges->Requests(), 0);
        // The same requests from the window go out.
        QCOMPARE(Get(running.Port(), "/api/v2/breachedaccount/found@example.org").status, 200);
        QCOMPARE(Get(running.Port(), "/api/v2/pwnedpassword/passwort1").status, 200);
        QCOMPARE(v3.Requests(), 1);
        QCOMPARE(ranges->Requests(), 1);
    }

    // A request that has begun but not fully arrived gets 408 after the
    // request time; a connection that sends nothing is closed silently
    // after the idle time.
    void slowRequestsGet408() {
        service::ServiceConfig config = IndexConfig();
        config.requestTimeout = 300ms;
        config.idleTimeout = 1s;
        Running running(config);
        for (const std::string &part :
             {std::string("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"), std::string("G")}) {
            const Reply reply = Exchange(running.Port(), part);
            QCOMPARE(reply.status, 408);
            QCOMPARE(reply.Header("connection"), std::string("close"));
            QVERIFY(!reply.body.empty());
        }
        // Its next request late, after a whole one on the same connection.
        const Reply reply =
            Exchange(running.Port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                     "GET /health HTTP/1.1\r\n");
        QCOMPARE(reply.status, 200);
        QVERIFY2(reply.body.find("HTTP/1.1 408") != std::string::npos, reply.body.c_str());

        Socket idle(running.Port());
        QVERIFY(idle.Connected());
        char byte = 0;
        QCOMPARE(::recv(idle.Fd(), &byte, 1, 0), ssize_t(0)); // closed, nothing said
    }

    void busyUpstreamSaysWhenToRetry() {
        // The one transfer is held until the second request has been
        // answered (10 s at most).
        std::atomic<bool> release{false};
        PlainServer v3;
        v3.Server().Get(R"(/api/v3/breachedaccount/(.*))",
                        [&release](const httplib::Request &, httplib::Response &response) {
                            for (int i = 0; i < 1000 && !release; ++i)
                                std::this_thread::sleep_for(10ms);
                            response.status = 404;
                        });
        v3.Start();
        service::ServiceConfig config = BareConfig();
        config.accountUpstream = "http://127.0.0.1:" + std::to_string(v3.Port()) + "/api/v3/";
        config.apiKey = ApiKey;
        config.upstreamTransfers = 1;
        Running running(config);
        Reply first;
        std::thread slow(
            [&] { first = Get(running.Port(), "/api/v2/breachedaccount/a@example.org"); });
        QTRY_COMPARE_WITH_TIMEOUT(v3.Requests(), 1, 5000);
        const Reply busy = Get(running.Port(), "/api/v2/breachedaccount/b@example.org");
        release = true;
        slow.join();
        QCOMPARE(first.status, 404);
        QCOMPARE(busy.status, 503);
        QCOMPARE(busy.Header("retry-after"), std::string("2"));
    }

    void accessLogCanBeSampledOrOff_data() {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<int>("lines"); // of 12 requests
        QTest::newRow("an") << "an" << 12;
        QTest::newRow("every third") << "3" << 4;
        QTest::newRow("aus") << "aus" << 0;
    }
    void accessLogCanBeSampledOrOff() {
        QFETCH(QString, setting);
        QFETCH(int, lines);
        service::ServiceConfig config = IndexConfig();
        service::ApplySetting("access-log", setting.toStdString(), config);
        const QString logFile = folder.filePath(QStringLiteral("access.log"));
        {
            Running running(config, logFile);
            for (int i = 0; i < 12; ++i)
                QCOMPARE(Get(running.Port(), "/health").status, 200);
        }
        QFile log(logFile);
        QVERIFY(log.open(QIODevice::ReadOnly));
        QCOMPARE(int(log.readAll().count("endpoint=health status=200")), lines);
    }

    void newSettingsAreRead() {
        service::ServiceConfig config;
        service::ApplySetting("allowed-hosts", "Lekmora.example, proxy.example:8443 [::1]:9",
                              config);
        QCOMPARE(config.allowedHosts,
                 (std::vector<std::string>{"lekmora.example", "proxy.example:8443", "[::1]:9"}));
        service::ApplySetting("allowed-hosts", "aus", config);
        QVERIFY(config.allowedHosts.empty());
        for (const char *bad : {"evil.example/x", "a.example:0", "a.example:", "[::1", "a b:x"})
            QVERIFY_THROWS_EXCEPTION(service::ConfigError,
                                     service::ApplySetting("allowed-hosts", bad, config));
        service::ApplySetting("access-log", "100", config);
        QCOMPARE(config.accessLogEvery, 100u);
        QCOMPARE(config.catalogueRefresh, 86400s);
        service::ApplySetting("catalogue-refresh", "3600", config);
        QCOMPARE(config.catalogueRefresh, 3600s);
        service::ApplySetting("catalogue-refresh", "aus", config);
        QCOMPARE(config.catalogueRefresh, 0s); // never fetched
        for (const char *bad : {"10", "morgen", "-1"})
            QVERIFY_THROWS_EXCEPTION(service::ConfigError,
                                     service::ApplySetting("catalogue-refresh", bad, config));
        QVERIFY_THROWS_EXCEPTION(service::ConfigError,
                                 service::ApplySetting("access-log", "manchmal", config));
    }

    void rangeServerFailures_data() {
        QTest::addColumn<int>("kind"); // 0 slow, 1 refusing, 2 429, 3 garbage, 4 server error
        QTest::addColumn<int>("status");
        QTest::newRow("too slow") << 0 << 504;
        QTest::newRow("refusing connections") << 1 << 502;
        QTest::newRow("too many requests") << 2 << 429;
        QTest::newRow("garbage") << 3 << 502;
        QTest::newRow("server error") << 4 << 502;
    }
    void rangeServerFailures() {
        QFETCH(int, kind);
        QFETCH(int, status);
        // The slow server holds its answer until the service has answered
        // (10 s at most): a 504 before that is the service's own time-out.
        std::atomic<bool> answered{false};
        PlainServer ranges;
        ranges.Server().Get(R"(/range/.*)", [kind, &answered](const httplib::Request &,
                                                              httplib::Response &response) {
            if (kind == 0) {
                for (int i = 0; i < 1000 && !answered; ++i)
                    std::this_thread::sleep_for(10ms);
            } else if (kind == 2) {
                response.status = 429;
                response.set_header("Retry-After", "17");
            } else if (kind == 3) {
                response.set_content("<html>Wartung</html>", "text/html");
            } else {
                response.status = 500;
            }
        });
        ranges.Start();
        const int port = kind == 1 ? FreePort() : ranges.Port();
        service::ServiceConfig config = BareConfig();
        config.rangeUpstream = "http://127.0.0.1:" + std::to_string(port) + "/range/";
        config.upstreamTimeout = 500ms;
        Running running(config);

        const Reply reply = Get(running.Port(), "/api/v2/pwnedpassword/passwort1");
        answered = true;
        QCOMPARE(reply.status, status);
        QVERIFY(!reply.body.empty());
        if (kind == 2)
            QCOMPARE(reply.Header("retry-after"), std::string("17"));
    }

    void accountBridge() {
        PlainServer v3;
        v3.Server().Get(R"(/api/v3/breachedaccount/(.*))", [](const httplib::Request &request,
                                                              httplib::Response &response) {
            if (request.get_header_value("hibp-api-key") != ApiKey) {
                response.status = 401;
                return;
            }
            const std::string who = request.matches[1];
            if (who == "found@example.org") {
                response.set_content(V3Breaches, "application/json");
            } else if (who == "busy@example.org") {
                response.status = 429;
                response.set_header("Retry-After", "2");
            } else if (who == "odd@example.org") {
                response.set_content("{\"Name\":\"not a list\"}", "application/json");
            } else {
                response.status = 404;
            }
        });
        v3.Start();
        const QString keyFile = folder.filePath(QStringLiteral("key"));
        WriteFile(keyFile, QByteArray(ApiKey) + "\n", 0600);
        service::ServiceConfig config = BareConfig();
        config.accountUpstream = "http://127.0.0.1:" + std::to_string(v3.Port()) + "/api/v3/";
        config.apiKey = service::ReadApiKey(keyFile.toStdString());
        Running running(config);

        Reply reply = Get(running.Port(), "/api/v2/breachedaccount/found@example.org");
        QCOMPARE(reply.status, 200);
        const QJsonArray list =
            QJsonDocument::fromJson(QByteArray::fromStdString(reply.body)).array();
        QCOMPARE(list.size(), 2);
        const QJsonObject adobe = list[0].toObject();
        QCOMPARE(adobe.keys().contains(QStringLiteral("LogoPath")), false);
        QCOMPARE(adobe[QStringLiteral("LogoType")].toString(), QStringLiteral("png"));
        QCOMPARE(adobe[QStringLiteral("Title")].toString(), QStringLiteral("Adobe"));
        QCOMPARE(adobe[QStringLiteral("Description")].toString(),
                 QStringLiteral("In <a href=\"x\">2013</a>"));
        QCOMPARE(adobe[QStringLiteral("DataClasses")].toArray().size(), 2);
        QVERIFY(adobe[QStringLiteral("IsVerified")].toBool());
        QVERIFY(reply.body.find("\"PwnCount\":152445165") != std::string::npos);
        QVERIFY(list[1].toObject()[QStringLiteral("LogoType")].isNull());

        const auto seen = v3.Seen();
        QCOMPARE(seen.size(), std::size_t(1));
        QCOMPARE(seen[0].target,
                 std::string("/api/v3/breachedaccount/found@example.org?truncateResponse=false"));
        QVERIFY(!seen[0].headers.find("User-Agent")->second.empty());

        QCOMPARE(Get(running.Port(), "/api/v2/breachedaccount/nobody@example.org").status, 404);
        reply = Get(running.Port(), "/api/v2/breachedaccount/busy@example.org");
        QCOMPARE(reply.status, 429);
        QCOMPARE(reply.Header("retry-after"), std::string("2"));
        QCOMPARE(Get(running.Port(), "/api/v2/breachedaccount/odd@example.org").status, 502);
        // The address goes escaped as the window escapes it.
        Get(running.Port(), "/api/v2/breachedaccount/a%2Bb+c@example.org");
        QCOMPARE(v3.Seen().back().target,
                 std::string("/api/v3/breachedaccount/a%2Bb+c@example.org?truncateResponse=false"));
    }

    void accountWithoutKeyIs401() {
        Running running(BareConfig());
        const Reply reply = Get(running.Port(), "/api/v2/breachedaccount/found@example.org");
        QCOMPARE(reply.status, 401);
        QVERIFY(reply.body.find("API-Schlüssel") != std::string::npos);
        QVERIFY(reply.body.find("api-key-file") != std::string::npos);
    }

    void keyFileOthersCanReadIsRefused() {
        const QString keyFile = folder.filePath(QStringLiteral("open-key"));
        WriteFile(keyFile, QByteArray(ApiKey), 0644);
        QVERIFY_THROWS_EXCEPTION(service::ConfigError, service::ReadApiKey(keyFile.toStdString()));

        QProcess program;
        program.start(QStringLiteral(LEKMORA_SERVICE_EXECUTABLE),
                      {"--port", "0", "--index", "aus", "--api-key-file", keyFile});
        QVERIFY(program.waitForFinished(10000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 2);
        const QByteArray said = program.readAllStandardError();
        QVERIFY2(said.contains("chmod 600"), said.constData());
        QVERIFY(!said.contains(ApiKey));

        // A systemd credential may show group bits (an ACL): it is trusted
        // in its own folder only.
        qputenv("CREDENTIALS_DIRECTORY", folder.path().toLocal8Bit());
        WriteFile(keyFile, QByteArray(ApiKey), 0640);
        QCOMPARE(service::ReadApiKey(keyFile.toStdString()), std::string(ApiKey));
        qputenv("CREDENTIALS_DIRECTORY", QDir::tempPath().toLocal8Bit());
        QVERIFY_THROWS_EXCEPTION(service::ConfigError, service::ReadApiKey(keyFile.toStdString()));
        qunsetenv("CREDENTIALS_DIRECTORY");

        QVERIFY(QFile::setPermissions(keyFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        QCOMPARE(service::ReadApiKey(keyFile.toStdString()), std::string(ApiKey));
    }

    void replacedIndexIsTakenUp() {
        const std::string file = folder.filePath(QStringLiteral("swap.idx")).toStdString();
        BuildIndex(file, {{"erstes", 1}});
        service::ServiceConfig config = BareConfig();
        config.sha1Index = file;
        Running running(config);
        QCOMPARE(Get(running.Port(), "/api/v2/pwnedpassword/zweites").status, 404);
        const std::string range = "/range/" + Hex(hashindex::Sha1Of("erstes")).substr(0, 5);
        const std::string oldTag = Get(running.Port(), range).Header("etag");

        // Requests keep coming while the file is replaced.
        std::atomic<bool> stop{false};
        std::atomic<int> answered{0}, failed{0};
        std::thread load([&] {
            for (int i = 0; i < 5000 && !stop; ++i) {
                const int status = Get(running.Port(), "/api/v2/pwnedpassword/erstes").status;
                (status == 200 || status == 404 ? answered : failed)++;
            }
        });
        BuildIndex(file, {{"zweites", 2}}); // written beside it and renamed over it
        QTRY_COMPARE_WITH_TIMEOUT(Get(running.Port(), "/api/v2/pwnedpassword/zweites").status, 200,
                                  5000);
        QCOMPARE(Get(running.Port(), "/api/v2/pwnedpassword/erstes").status, 404);
        // The changed range has another tag: a client that asks with the old one gets it anew.
        QCOMPARE(Get(running.Port(), range, "If-None-Match: " + oldTag).status, 200);
        stop = true;
        load.join();
        QCOMPARE(failed.load(), 0);
        QVERIFY(answered > 0);
    }

    void damagedIndexFailsOneRequestOnly() {
        const QString damaged = DamagedCopy(QStringLiteral("damaged.idx"));
        QVERIFY(!damaged.isEmpty());
        service::ServiceConfig config = BareConfig();
        config.sha1Index = damaged.toStdString();
        Running running(config);

        int failed = 0;
        for (const auto &[password, count] : KnownPasswords()) {
            const std::string digest = Hex(hashindex::Sha1Of(password));
            for (const std::string &target :
                 {"/api/v2/pwnedpassword/" + digest, "/range/" + digest.substr(0, 5)}) {
                const int status = Get(running.Port(), target).status;
                QVERIFY2(status == 200 || status == 404 || status == 500, target.c_str());
                failed += status == 500;
            }
        }
        QVERIFY(failed > 0);
        QCOMPARE(Get(running.Port(), "/health").status, 200);
    }

    void aFailureIsLoggedOncePerText() {
        const QString damaged = DamagedCopy(QStringLiteral("damaged-once.idx"));
        QVERIFY(!damaged.isEmpty());
        service::ServiceConfig config = BareConfig();
        config.sha1Index = damaged.toStdString();
        const QString logFile = folder.filePath(QStringLiteral("failures.log"));
        int failed = 0;
        {
            Running running(config, logFile);
            const std::string digest = Hex(hashindex::Sha1Of("passwort1"));
            for (int i = 0; i < 20; ++i)
                failed += Get(running.Port(), "/range/" + digest.substr(0, 5)).status == 500;
        }
        QCOMPARE(failed, 20);
        QFile log(logFile);
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray text = log.readAll();
        QCOMPARE(int(text.count("Anfrage nicht beantwortet")), 1);
        QCOMPARE(int(text.count("status=500")), 20);
    }

    void healthNamesTheSources() {
        auto ranges = NewRangeServer();
        service::ServiceConfig config = IndexConfig();
        config.rangeUpstream = "http://127.0.0.1:" + std::to_string(ranges->Port()) + "/range/";
        Running running(config);
        Reply reply = Get(running.Port(), "/health");
        QCOMPARE(reply.status, 200);
        QJsonObject health =
            QJsonDocument::fromJson(QByteArray::fromStdString(reply.body)).object();
        const QJsonObject sha1 = health[QStringLiteral("indexes")].toArray()[0].toObject();
        QCOMPARE(sha1[QStringLiteral("loaded")].toBool(), true);
        QCOMPARE(sha1[QStringLiteral("entries")].toInteger(), qint64(index->EntryCount()));
        QCOMPARE(sha1[QStringLiteral("bytes")].toInteger(), qint64(index->FileSize()));
        QVERIFY(sha1[QStringLiteral("created")].toString().startsWith(QStringLiteral("20")));
        QCOMPARE(health[QStringLiteral("passwordSource")].toString(), QStringLiteral("index"));
        QCOMPARE(health[QStringLiteral("account")].toObject()[QStringLiteral("apiKey")].toBool(),
                 false);

        reply = Get(running.Port(), "/health?check=upstream");
        health = QJsonDocument::fromJson(QByteArray::fromStdString(reply.body)).object();
        QCOMPARE(
            health[QStringLiteral("upstream")].toObject()[QStringLiteral("reachable")].toBool(),
            true);
        QCOMPARE(ranges->Requests(), 1);
    }

    void nginxServesExportedRanges() {
        const QString nginx = QStandardPaths::findExecutable(
            QStringLiteral("nginx"), {"/usr/sbin", "/usr/local/sbin", "/usr/bin"});
        if (nginx.isEmpty())
            QSKIP("nginx is not installed");
        // The export of the index tool: one file per range, its exact lines.
        QTemporaryDir site;
        QVERIFY(QDir(site.path()).mkpath(QStringLiteral("range")));
        for (const char *password : {"passwort1", "kein-leck-hier"}) {
            const std::uint32_t prefix = hashindex::PrefixOf(hashindex::Sha1Of(password));
            WriteFile(
                site.filePath("range/" + QString::fromStdString(hashindex::PrefixText(prefix))),
                QByteArray::fromStdString(index->RangeText(prefix)), 0644);
        }
        const int port = FreePort();
        QFile config(site.filePath(QStringLiteral("nginx.conf")));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(NginxConfig(site.path(), port));
        config.close();
        QProcess server;
        server.start(
            nginx, {"-p", site.path(), "-e", site.filePath("error.log"), "-c", config.fileName()});
        QVERIFY(server.waitForStarted());
        const auto stopServer = qScopeGuard([&server] {
            ::kill(pid_t(server.processId()), SIGTERM);
            server.waitForFinished(5000);
        });
        QTRY_VERIFY_WITH_TIMEOUT(CanConnect(port), 5000);

        service::ServiceConfig serviceConfig = BareConfig();
        serviceConfig.rangeUpstream = "http://127.0.0.1:" + std::to_string(port) + "/range/";
        Running running(serviceConfig);
        Reply reply = Get(running.Port(), "/api/v2/pwnedpassword/passwort1");
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, std::string("42"));
        QCOMPARE(Get(running.Port(), "/api/v2/pwnedpassword/kein-leck-hier").status, 404);
        // A range nginx does not have is no answer.
        QCOMPARE(Get(running.Port(), "/api/v2/pwnedpassword/sonstwas").status, 502);
    }

    void sigtermDrainsAndEndsWithZero() {
        auto ranges = NewRangeServer(1500ms);
        QTemporaryDir home;
        const QString configFile = home.filePath(QStringLiteral("lekmora-service.conf"));
        const int port = FreePort();
        WriteFile(configFile,
                  QStringLiteral("# test\nport = %1\nindex = aus\nntlm-index = aus\n"
                                 "range-upstream = http://127.0.0.1:%2/range/\n"
                                 "upstream-timeout = 5\n")
                      .arg(port)
                      .arg(ranges->Port())
                      .toUtf8(),
                  0644);
        QProcess program;
        program.start(QStringLiteral(LEKMORA_SERVICE_EXECUTABLE), {"--config", configFile});
        QVERIFY(program.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(CanConnect(port), 5000);

        Reply inFlight;
        std::thread client([&] { inFlight = Get(port, "/api/v2/pwnedpassword/passwort1"); });
        QTRY_COMPARE_WITH_TIMEOUT(ranges->Requests(), 1, 5000);
        ::kill(pid_t(program.processId()), SIGTERM);
        client.join();
        QCOMPARE(inFlight.status, 200);
        QCOMPARE(inFlight.body, std::string("42"));
        QVERIFY(program.waitForFinished(10000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        QVERIFY(!CanConnect(port));

        // One line per request, and nothing that tells the password.
        const QByteArray log = program.readAllStandardError();
        QVERIFY2(log.contains("endpoint=password status=200 source=upstream"), log.constData());
        const std::string digest = Hex(hashindex::Sha1Of("passwort1"));
        QVERIFY(!log.contains("passwort1"));
        QVERIFY(!log.toUpper().contains(QByteArray::fromStdString(digest.substr(0, 5))));
    }

    // Started with 1,024 descriptors (soft and hard, so nothing to raise),
    // the service keeps answering while clients hold 2,000 idle
    // connections: it sheds the longest idle ones and says so once.
    void descriptorLimitShedsIdleConnections() {
        const QString prlimit = QStandardPaths::findExecutable(QStringLiteral("prlimit"));
        if (prlimit.isEmpty())
            QSKIP("prlimit (util-linux) is not installed");
        const int port = FreePort();
        QProcess program;
        program.start(prlimit, {"--nofile=1024:1024", "--", LEKMORA_SERVICE_EXECUTABLE, "--port",
                                QString::number(port), "--index", "aus", "--ntlm-index", "aus",
                                "--range-upstream", "aus", "--access-log", "aus"});
        QVERIFY(program.waitForStarted());
        const auto stop = qScopeGuard([&program] {
            if (program.state() != QProcess::NotRunning && program.processId() > 0)
                ::kill(pid_t(program.processId()), SIGTERM);
            program.waitForFinished(10000);
        });
        QTRY_VERIFY2_WITH_TIMEOUT(CanConnect(port), program.readAllStandardError().constData(),
                                  5000);

        std::vector<int> held;
        const auto closeHeld = qScopeGuard([&held] {
            for (const int fd : held)
                ::close(fd);
        });
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(std::uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < 2000; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            QVERIFY(fd >= 0);
            held.push_back(fd);
            ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        }
        // No speed asked of it, only an answer: the test socket's 20 s catch a
        // hang.
        const Reply reply = Get(port, "/health");
        QCOMPARE(reply.status, 200);
        ::kill(pid_t(program.processId()), SIGTERM);
        QVERIFY(program.waitForFinished(10000));
        QCOMPARE(program.exitCode(), 0);
        const QByteArray log = program.readAllStandardError();
        QCOMPARE(int(log.count("Höchstgrenze")), 1);
    }

    void targetsAreRead_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("endpoint");
        QTest::newRow("health") << "/health" << int(service::Endpoint::Health);
        QTest::newRow("range with query")
            << "/range/ABCDE?mode=sha1" << int(service::Endpoint::Range);
        QTest::newRow("address") << "/api/v2/breachedaccount/a@b.c"
                                 << int(service::Endpoint::Account);
        QTest::newRow("password slash escaped")
            << "/api/v2/pwnedpassword/a%2Fb" << int(service::Endpoint::Password);
        QTest::newRow("raw slash in the value")
            << "/api/v2/pwnedpassword/a/b" << int(service::Endpoint::Bad);
        QTest::newRow("catalogue") << "/api/v3/breaches" << int(service::Endpoint::Breaches);
        QTest::newRow("one breach") << "/api/v3/breach/Adobe" << int(service::Endpoint::Breach);
        QTest::newRow("other") << "/api/v3/breachedaccount/a@b.c"
                               << int(service::Endpoint::Unknown);
    }
    void targetsAreRead() {
        QFETCH(QString, target);
        QFETCH(int, endpoint);
        QCOMPARE(int(service::ParseTarget(target.toStdString()).endpoint), endpoint);
    }

    void escapingMatchesDecoding() {
        // What the window sends for a password with a blank, a plus and an
        // umlaut comes back as the same bytes.
        const std::string password = "a b+c\xc3\xa4/?";
        const service::Target target =
            service::ParseTarget("/api/v2/pwnedpassword/" + service::EscapeSegment(password));
        QCOMPARE(int(target.endpoint), int(service::Endpoint::Password));
        QCOMPARE(Hex(target.digest), Hex(hashindex::Sha1Of(password)));
        QCOMPARE(service::LogoTypeOf("https://x.example/a.b/Logo.svg?v=2"), std::string("svg"));
        QCOMPARE(service::LogoTypeOf("https://x.example/a.b/Logo"), std::string());
    }

    // Without --index the service looks where the index tool puts the index:
    // both follow the XDG rules, which ignore a relative XDG_DATA_HOME.
    // The first fetch stores the list with its validators; the next asks
    // with them, and a 304 keeps the file and counts as fresh.
    void catalogueIsFetchedAndRevalidated() {
        PlainServer server;
        server.Server().Get(
            "/api/v3/breaches", [](const httplib::Request &request, httplib::Response &response) {
                if (request.get_header_value("If-None-Match") == "\"v1\"") {
                    response.status = 304;
                    return;
                }
                response.set_header("ETag", "\"v1\"");
                response.set_header("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
                response.set_content(Catalogue, "application/json");
            });
        server.Start();
        CatalogueRun run(server.Port());
        run.Start();
        QVERIFY(run.Fetched(1));
        QCOMPARE(FileBytes(run.File()).toStdString(), Catalogue);
        QCOMPARE(run.catalogue->Current()->Count(), std::size_t(2));
        QVERIFY(FileBytes(run.File() + QStringLiteral(".validators")).startsWith("\"v1\"\n"));
        const service::BreachCatalogue::Health first = run.catalogue->State();
        QVERIFY(first.ageSeconds && *first.ageSeconds < 60);

        QVERIFY(run.catalogue->AskForRefresh());
        QVERIFY(run.Fetched(2));
        const std::vector<SeenRequest> seen = server.Seen();
        QCOMPARE(seen.size(), std::size_t(2));
        for (const SeenRequest &request : seen) {
            QCOMPARE(request.target, std::string("/api/v3/breaches"));
            QVERIFY(request.headers.find("hibp-api-key") == request.headers.end()); // no key
            const auto agent = request.headers.find("User-Agent");
            QVERIFY(agent != request.headers.end() &&
                    agent->second.starts_with("Brenvik-Lekmora-Dienst/"));
        }
        QVERIFY(seen[0].headers.find("If-None-Match") == seen[0].headers.end());
        QCOMPARE(seen[1].headers.find("If-None-Match")->second, std::string("\"v1\""));
        QCOMPARE(seen[1].headers.find("If-Modified-Since")->second,
                 std::string("Sun, 06 Nov 1994 08:49:37 GMT"));
        QCOMPARE(FileBytes(run.File()).toStdString(), Catalogue);
        QCOMPARE(run.catalogue->Current()->Count(), std::size_t(2));
        QVERIFY(run.catalogue->State().ageSeconds.has_value());
        const QByteArray log = FileBytes(run.LogFile());
        QCOMPARE(int(log.count("Breach-Katalog übernommen: 2 Datenlecks.")), 1);
        QVERIFY2(!log.contains("nicht abgerufen"), log.constData());
    }

    // A stored copy whose last fetch lies long back is fetched again at
    // start; what comes back unusable is refused, the last good copy stays
    // in memory and on disk, and the failure is logged once.
    void catalogueKeepsTheLastGoodCopy_data() {
        QTest::addColumn<QByteArray>("answer"); // as sent, then the connection closes
        const auto answer = [](int status, const std::string &body, std::size_t length) {
            return QByteArray::fromStdString(
                "HTTP/1.1 " + std::to_string(status) + " X\r\nETag: \"v2\"\r\nContent-Length: " +
                std::to_string(length) + "\r\nConnection: close\r\n\r\n" + body);
        };
        const auto whole = [&](int status, const std::string &body) {
            return answer(status, body, body.size());
        };
        const std::string early = NewerCatalogue.substr(0, NewerCatalogue.size() - 3);
        QTest::newRow("list ends early") << whole(200, early);
        QTest::newRow("transfer cut off") << answer(200, early, NewerCatalogue.size());
        QTest::newRow("an object") << whole(200, "{\"Name\":\"Adobe\"}");
        QTest::newRow("element without name") << whole(200, "[{\"Name\":\"A\"},{}]");
        QTest::newRow("error page") << whole(200, "<html>Wartung</html>");
        QTest::newRow("server error") << whole(500, NewerCatalogue);
        QTest::newRow("not found") << whole(404, NewerCatalogue);
    }
    void catalogueKeepsTheLastGoodCopy() {
        QFETCH(QByteArray, answer);
        ScriptedServer server([&answer](int socket, const std::string &, const ScriptedServer &) {
            ScriptedServer::Send(socket, answer.toStdString());
        });
        CatalogueRun run(server.Port());
        WriteFile(run.File(), QByteArray::fromStdString(Catalogue), 0644);
        WriteFile(run.File() + QStringLiteral(".validators"), "\"v1\"\n\n1000\n", 0644);
        run.Start();
        QVERIFY(run.Fetched(1));
        QVERIFY(run.catalogue->AskForRefresh());
        QVERIFY(run.Fetched(2));
        QCOMPARE(server.Connections(), 2);
        QCOMPARE(FileBytes(run.File()).toStdString(), Catalogue);
        QCOMPARE(run.catalogue->Current()->Bytes(), Catalogue);
        QCOMPARE(FileBytes(run.File() + QStringLiteral(".validators")),
                 QByteArray("\"v1\"\n\n1000\n"));
        const QByteArray log = FileBytes(run.LogFile());
        QCOMPARE(int(log.count("Breach-Katalog nicht abgerufen")), 1);
        QVERIFY(!log.contains("übernommen"));
        QCOMPARE(QDir(run.folder.path()).entryList(QDir::Files | QDir::Hidden).size(), 3);
    }

    // A look-up that misses a name sets off one refresh: none while one is
    // under way, none within the least gap after it, none when fetching is
    // off.
    void catalogueRefreshesOnceWhenAsked() {
        // Holds each GET until the test answers it.
        struct HeldUpstream final : service::UpstreamPort {
            void Get(std::string, std::vector<std::string>, Done done) override {
                const std::lock_guard<std::mutex> hold(lock);
                held.push_back(std::move(done));
            }
            std::size_t Held() {
                const std::lock_guard<std::mutex> hold(lock);
                return held.size();
            }
            std::mutex lock;
            std::vector<Done> held;
        };
        QTemporaryDir folder;
        const QString file = folder.filePath(QStringLiteral("breaches.json"));
        WriteFile(file, QByteArray::fromStdString(Catalogue), 0644);
        WriteFile(file + QStringLiteral(".validators"),
                  "\"v1\"\n\n" + QByteArray::number(QDateTime::currentSecsSinceEpoch()) + "\n",
                  0644);
        const int logFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        service::RequestLog log(logFd);
        HeldUpstream upstream;
        for (const bool off : {true, false}) {
            service::BreachCatalogue catalogue({.file = file.toStdString(),
                                                .url = "http://127.0.0.1:1/api/v3/breaches",
                                                .refresh = off ? 0s : 86400s,
                                                .askedGap = 3600s},
                                               upstream, log);
            catalogue.Start();
            if (off) {
                QVERIFY(!catalogue.AskForRefresh());
                QCOMPARE(catalogue.Current()->Count(), std::size_t(2)); // still serves
                continue;
            }
            QVERIFY(catalogue.AskForRefresh());
            QTRY_COMPARE_WITH_TIMEOUT(upstream.Held(), std::size_t(1), 10000);
            QVERIFY(!catalogue.AskForRefresh()); // one under way
            service::UpstreamAnswer answer;
            answer.outcome = service::UpstreamAnswer::Outcome::Answered;
            answer.status = 200;
            answer.body = NewerCatalogue;
            upstream.held.front()(answer);
            QCOMPARE(catalogue.WaitForFetches(1, 20s), std::uint64_t(1));
            QCOMPARE(catalogue.Current()->Count(), std::size_t(3));
            QVERIFY(!catalogue.Current()->Breach("neu").empty());
            QVERIFY(!catalogue.AskForRefresh()); // within the least gap
            QCOMPARE(upstream.Held(), std::size_t(1));
        }
        ::close(logFd);
    }

    // Without network the stored copy serves, from the start.
    void catalogueServesWithoutNetwork() {
        QTemporaryDir home;
        WriteFile(home.filePath(QStringLiteral("breaches.json")),
                  QByteArray::fromStdString(Catalogue), 0644);
        service::ServiceConfig config = BareConfig();
        config.sha1Index =
            home.filePath(QStringLiteral("pwned-sha1.idx")).toStdString(); // none yet
        Running running(config); // the network service: a closed port
        const Reply list = Get(running.Port(), "/api/v3/breaches");
        QCOMPARE(list.status, 200);
        QCOMPARE(list.body, Catalogue);
        const Reply zed = Get(running.Port(), "/api/v3/breach/zed");
        QCOMPARE(zed.status, 200);
        QCOMPARE(zed.body, std::string("{\"Name\":\"Zed\"}"));
        QCOMPARE(Get(running.Port(), "/api/v3/breach/Sonst").status, 404);
        QCOMPARE(Get(running.Port(), "/api/v3/breaches", "Origin: https://evil.example").status,
                 403);
        const QJsonObject catalogue =
            QJsonDocument::fromJson(QByteArray::fromStdString(Get(running.Port(), "/health").body))
                .object()[QStringLiteral("catalogue")]
                .toObject();
        QCOMPARE(catalogue[QStringLiteral("loaded")].toBool(), true);
        QCOMPARE(catalogue[QStringLiteral("breaches")].toInt(), 2);
        QCOMPARE(catalogue[QStringLiteral("file")].toString(),
                 home.filePath(QStringLiteral("breaches.json")));
    }

    void defaultIndexIsTheToolsOne_data() {
        QTest::addColumn<QByteArray>("dataHome"); // a null array: unset
        QTest::addColumn<QString>("folder");
        const QString home = QStringLiteral("/home/erika/.local/share/brenvik-lekmora/");
        QTest::newRow("absolute") << QByteArray("/srv/daten")
                                  << QStringLiteral("/srv/daten/brenvik-lekmora/");
        QTest::newRow("relative") << QByteArray("daten") << home;
        QTest::newRow("empty") << QByteArray("") << home;
        QTest::newRow("unset") << QByteArray() << home;
    }

    void defaultIndexIsTheToolsOne() {
        QFETCH(QByteArray, dataHome);
        QFETCH(QString, folder);
        ScopedEnvironment environment;
        environment.Set("HOME", "/home/erika");
        environment.Set("XDG_DATA_HOME", dataHome);

        QTemporaryDir dir;
        const QString configFile = dir.filePath(QStringLiteral("leer.conf"));
        QFile empty(configFile);
        QVERIFY(empty.open(QIODevice::WriteOnly));
        empty.close();
        std::string name = "lekmora-service", option = "--config", value = configFile.toStdString();
        char *argv[] = {name.data(), option.data(), value.data()};
        const service::CommandLine line = service::ParseCommandLine(3, argv);
        QVERIFY2(!line.exit, line.message.c_str());
        QCOMPARE(QString::fromStdString(line.config.sha1Index.string()),
                 folder + QStringLiteral("pwned-sha1.idx"));
        QCOMPARE(QString::fromStdString(line.config.ntlmIndex.string()),
                 folder + QStringLiteral("pwned-ntlm.idx"));
        QCOMPARE(line.config.sha1Index, hashindex::DefaultIndexPath(hashindex::HashKind::Sha1));
        QCOMPARE(line.config.ntlmIndex, hashindex::DefaultIndexPath(hashindex::HashKind::Ntlm));
    }
};

QTEST_GUILESS_MAIN(TestService)
#include "tst_service.moc"
