// The service's answers without a socket: a request head goes into the
// handlers, the reply comes out, with the test index and a fake network
// service behind them. What needs a connection (time-outs, the cap,
// draining, the real program) stays in tst_service.
#include "ServiceSupport.h"

#include "AnswerTexts.h"
#include "BreachCatalogue.h"
#include "Handlers.h"
#include "RangeAnswer.h"
#include "RequestLog.h"
#include "hashindex/Digest.h"
#include "hashindex/HashIndex.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <optional>

using namespace ServiceSupport;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::uint16_t Port = 47633;
constexpr const char *ApiKey = "0123456789abcdef0123456789abcdef";
constexpr const char *RangeBase = "https://ranges.example/range/";

// Answers every GET with `answer` at once and records what was asked.
class FakeUpstream final : public service::UpstreamPort {
public:
    struct Asked {
        std::string url;
        std::vector<std::string> headers;
    };
    void Get(std::string url, std::vector<std::string> headers, Done done) override {
        asked.push_back({std::move(url), std::move(headers)});
        done(answer);
    }
    service::UpstreamAnswer answer;
    std::vector<Asked> asked;
};

service::UpstreamAnswer Answered(long status, std::string body = {}, std::string retryAfter = {}) {
    service::UpstreamAnswer answer;
    answer.outcome = service::UpstreamAnswer::Outcome::Answered;
    answer.status = status;
    answer.body = std::move(body);
    answer.retryAfter = std::move(retryAfter);
    return answer;
}

service::UpstreamAnswer Failed(service::UpstreamAnswer::Outcome outcome) {
    service::UpstreamAnswer answer;
    answer.outcome = outcome;
    return answer;
}

// A GET as the window sends it; `headers` as "Name: value" lines.
service::Request Ask(const std::string &target, const QStringList &headers = {},
                     bhttp::verb method = bhttp::verb::get) {
    service::Request request{method, target, 11};
    request.set(bhttp::field::host, "127.0.0.1:" + std::to_string(Port));
    for (const QString &line : headers) {
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        request.insert(line.left(colon).toStdString(), line.mid(colon + 1).trimmed().toStdString());
    }
    return request;
}

std::string Body(const service::Reply &reply) {
    return reply.response.body();
}

std::string Header(const service::Reply &reply, const char *name) {
    const auto field = reply.response.find(name);
    return field == reply.response.end() ? std::string() : std::string(field->value());
}

// The sources of one service: the test index or none (an NTLM one when
// given), the fake network service for ranges (when on) and addresses, and
// what reached the log.
struct Backend {
    explicit Backend(const std::string &indexFile, bool ranges = false,
                     const std::string &ntlmFile = {}) {
        config.sha1Index = indexFile;
        config.ntlmIndex = ntlmFile;
        config.rangeUpstream = ranges ? RangeBase : "";
        config.accountUpstream = "https://accounts.example/api/v3/";
        sha1.emplace(config.sha1Index, hashindex::HashKind::Sha1, log);
        ntlm.emplace(config.ntlmIndex, hashindex::HashKind::Ntlm, log);
        failures.emplace(*sha1, *ntlm, log);
        if (ranges)
            cache.emplace(service::RangeCache::Settings{RangeBase}, upstream);
    }
    ~Backend() { ::close(logFd); }

    // A catalogue read from a file of these bytes (with the time of its
    // last fetch when given), never fetched again.
    void HoldCatalogue(const std::string &bytes, std::optional<std::int64_t> fetchedUnix = {}) {
        const QString file = catalogueFolder.filePath(QStringLiteral("breaches.json"));
        WriteFile(file, QByteArray::fromStdString(bytes), 0644);
        QFile::remove(file + QStringLiteral(".validators"));
        if (fetchedUnix)
            WriteFile(file + QStringLiteral(".validators"),
                      "\"v1\"\n\n" + QByteArray::number(*fetchedUnix) + "\n", 0644);
        catalogue.emplace(service::BreachCatalogue::Settings{.file = file.toStdString(),
                                                             .url = "https://accounts.example/",
                                                             .refresh = {}},
                          upstream, log);
    }

    service::Sources Sources() {
        return {.config = config,
                .hosts = hosts,
                .sha1 = *sha1,
                .ntlm = *ntlm,
                .ranges = cache ? &*cache : nullptr,
                .catalogue = catalogue ? &*catalogue : nullptr,
                .accounts = upstream,
                .failures = *failures,
                .buffers = buffers,
                .randoms = randoms,
                .stopping = stopping,
                .resume = [this](std::function<void()> step) {
                    ++resumed;
                    step();
                }};
    }
    // Every reply to the request; the handlers must give exactly one.
    std::vector<service::Reply> Replies(const service::Request &request) {
        std::vector<service::Reply> replies;
        const service::Sources sources = Sources();
        service::Respond(request, sources,
                         [&replies](service::Reply reply) { replies.push_back(std::move(reply)); });
        return replies;
    }
    service::Reply Reply(const service::Request &request) {
        std::vector<service::Reply> replies = Replies(request);
        return replies.size() == 1 ? std::move(replies.front()) : service::Reply{};
    }

    service::ServiceConfig config;
    service::HostPolicy hosts{Port, {"lekmora.example"}};
    int logFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    service::RequestLog log{logFd};
    std::optional<service::IndexSlot> sha1, ntlm;
    std::optional<service::FailureNotes> failures;
    service::BufferPool buffers;
    service::PadRandomPool randoms{1};
    FakeUpstream upstream;
    std::optional<service::RangeCache> cache;
    QTemporaryDir catalogueFolder;
    std::optional<service::BreachCatalogue> catalogue;
    std::atomic<bool> stopping{false};
    int resumed = 0; // steps run after a network answer
};

std::string HexDigest(const std::string &password) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string text;
    for (const std::uint8_t byte : hashindex::Sha1Of(password)) {
        text += Digits[byte >> 4];
        text += Digits[byte & 0x0F];
    }
    return text;
}

// A catalogue of three breaches as the network service sends it: members in
// its order, a nested "Name" that is not a breach's.
const std::string CatalogueBytes =
    "[{\"Name\":\"Adobe\",\"Title\":\"Adobe\",\"PwnCount\":152445165,"
    "\"DataClasses\":[\"Email addresses\",\"Passwords\"]},\n"
    " {\"Title\":\"Zed\",\"Name\":\"Zed\",\"Extra\":{\"Name\":\"Inner\"}},"
    "{\"Name\":\"Übel\",\"IsVerified\":false}]";

// Two breaches as version 3 lists them.
const char *const V3Breaches =
    "[{\"Name\":\"Adobe\",\"LogoPath\":\"https://logos.example/Adobe.png\","
    "\"PwnCount\":152445165},{\"Name\":\"Zed\",\"LogoPath\":null}]";

} // namespace

Q_DECLARE_METATYPE(service::UpstreamAnswer)

class TestServiceHandlers : public QObject {
    Q_OBJECT

private:
    QTemporaryDir folder;
    std::string indexFile;
    std::string ntlmFile; // one range, ABCDE
    std::unique_ptr<hashindex::Index> index;

    // What the network service answers for a range of the test index.
    std::string RangeBody(const std::string &password) const {
        return index->RangeText(hashindex::PrefixOf(hashindex::Sha1Of(password)));
    }

private slots:
    void initTestCase() {
        QVERIFY(folder.isValid());
        indexFile = folder.filePath(QStringLiteral("pwned-sha1.idx")).toStdString();
        BuildIndex(indexFile, KnownPasswords());
        index = std::make_unique<hashindex::Index>(hashindex::Index::Open(indexFile));

        ntlmFile = folder.filePath(QStringLiteral("pwned-ntlm.idx")).toStdString();
        hashindex::IndexBuilder ntlm(ntlmFile, hashindex::HashKind::Ntlm, {"test", 1700000000});
        std::vector<hashindex::Entry> entries;
        for (std::uint8_t i = 1; i <= 3; ++i)
            entries.push_back({hashindex::Hash{0xAB, 0xCD, 0xE0, i}, i});
        ntlm.AddRange(0xABCDE, entries);
        ntlm.Commit();
    }

    void passwordFromTheIndex_data() {
        QTest::addColumn<QString>("value"); // as the window escapes it
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::newRow("known") << "passwort1" << 200 << "42";
        QTest::newRow("blank as +") << "pass+wort" << 200 << "5";
        QTest::newRow("digest") << "a9993e364706816aba3e25717850c26c9cd0d89d" << 200 << "3";
        QTest::newRow("not in the list") << "kein-leck-hier" << 404 << "";
    }
    void passwordFromTheIndex() {
        QFETCH(QString, value);
        QFETCH(int, status);
        QFETCH(QString, body);
        Backend backend(indexFile, true);
        const std::vector<service::Reply> replies =
            backend.Replies(Ask("/api/v2/pwnedpassword/" + value.toStdString()));
        QCOMPARE(replies.size(), std::size_t(1)); // during the call, not later
        QCOMPARE(replies[0].response.result_int(), unsigned(status));
        QCOMPARE(QString::fromStdString(Body(replies[0])), body);
        QCOMPARE(int(replies[0].endpoint), int(service::Endpoint::Password));
        QCOMPARE(std::string(replies[0].source), std::string("index"));
        QVERIFY(backend.upstream.asked.empty()); // the index answers, nothing leaves
    }

    // HEAD keeps the length of the body it leaves out; the client's
    // keep-alive is kept unless the service drains.
    void framingFollowsTheRequest() {
        Backend backend(indexFile);
        service::Reply reply =
            backend.Reply(Ask("/api/v2/pwnedpassword/passwort1", {}, bhttp::verb::head));
        QCOMPARE(reply.response.result_int(), 200u);
        QCOMPARE(Body(reply), std::string());
        QCOMPARE(Header(reply, "Content-Length"), std::string("2"));
        QVERIFY(reply.response.keep_alive());

        QVERIFY(!backend.Reply(Ask("/health", {"Connection: close"})).response.keep_alive());
        backend.stopping = true;
        QVERIFY(!backend.Reply(Ask("/health")).response.keep_alive());

        reply = backend.Reply(Ask("/health", {}, bhttp::verb::post));
        QCOMPARE(reply.response.result_int(), 405u);
        QCOMPARE(Header(reply, "Allow"), std::string("GET, HEAD"));
        QCOMPARE(int(reply.endpoint), int(service::Endpoint::Unknown));
    }

    // The index tool's refresh asks again with what it got.
    void rangeFromTheIndex_data() {
        QTest::addColumn<QStringList>("headers"); // TAG, DATE: the first answer's
        QTest::addColumn<int>("status");
        QTest::newRow("unconditional") << QStringList() << 200;
        QTest::newRow("same tag") << QStringList{"If-None-Match: TAG"} << 304;
        QTest::newRow("same tag among others") << QStringList{"If-None-Match: \"x\", TAG"} << 304;
        QTest::newRow("any tag") << QStringList{"If-None-Match: *"} << 304;
        QTest::newRow("other tag") << QStringList{"If-None-Match: \"other\""} << 200;
        QTest::newRow("not modified since") << QStringList{"If-Modified-Since: DATE"} << 304;
        QTest::newRow("modified since")
            << QStringList{"If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT"} << 200;
        QTest::newRow("a tag wins over a date")
            << QStringList{"If-None-Match: \"other\"", "If-Modified-Since: DATE"} << 200;
        QTest::newRow("unreadable date") << QStringList{"If-Modified-Since: gestern"} << 200;
    }
    void rangeFromTheIndex() {
        QFETCH(QStringList, headers);
        QFETCH(int, status);
        Backend backend(indexFile);
        const std::uint32_t prefix = hashindex::PrefixOf(hashindex::Sha1Of("abc"));
        const std::string target = "/range/" + hashindex::PrefixText(prefix);
        const service::Reply first = backend.Reply(Ask(target));
        QCOMPARE(first.response.result_int(), 200u);
        QCOMPARE(Body(first), index->RangeText(prefix));
        QCOMPARE(int(first.endpoint), int(service::Endpoint::Range));
        const std::string tag = Header(first, "ETag");
        QVERIFY(tag.starts_with('"'));
        QVERIFY(service::ParseHttpDate(Header(first, "Last-Modified")).has_value());
        QCOMPARE(Header(first, "Cache-Control"), std::string("public, max-age=86400"));
        QCOMPARE(Header(first, "Vary"), std::string("Add-Padding"));

        for (QString &line : headers)
            line.replace(QStringLiteral("TAG"), QString::fromStdString(tag))
                .replace(QStringLiteral("DATE"),
                         QString::fromStdString(Header(first, "Last-Modified")));
        const service::Reply reply = backend.Reply(Ask(target, headers));
        QCOMPARE(reply.response.result_int(), unsigned(status));
        QCOMPARE(Body(reply), status == 304 ? std::string() : Body(first));
        QCOMPARE(Header(reply, "ETag"), tag);
    }

    void paddedRangeHasAWeakTag() {
        Backend backend(indexFile);
        const std::uint32_t prefix = hashindex::PrefixOf(hashindex::Sha1Of("abc"));
        const std::string target = "/range/" + hashindex::PrefixText(prefix);
        const std::string strong = Header(backend.Reply(Ask(target)), "ETag");
        const service::Reply padded = backend.Reply(Ask(target, {"Add-Padding: true"}));
        QCOMPARE(padded.response.result_int(), 200u);
        QCOMPARE(Header(padded, "ETag"), "W/" + strong);
        const qsizetype lines =
            QString::fromStdString(Body(padded)).split(QStringLiteral("\r\n")).size();
        QVERIFY2(lines >= 800 && lines <= 1000, qPrintable(QString::number(lines)));
        // The weak tag names the same entries: the client's copy is current.
        QCOMPARE(backend
                     .Reply(Ask(target, {"Add-Padding: true",
                                         "If-None-Match: W/" + QString::fromStdString(strong)}))
                     .response.result_int(),
                 304u);
    }

    // The prefix in either case, as the network service takes it: the same
    // answer to the byte, its tag and padding included.
    void rangePrefixInEitherCase_data() {
        QTest::addColumn<QString>("target"); // in upper case
        QTest::addColumn<QStringList>("headers");
        const QString sha1 = QString::fromStdString("/range/" + HexDigest("abc").substr(0, 5));
        QTest::newRow("SHA-1") << sha1 << QStringList();
        QTest::newRow("SHA-1, padded") << sha1 << QStringList{"Add-Padding: true"};
        QTest::newRow("NTLM") << "/range/ABCDE?mode=ntlm" << QStringList();
        QTest::newRow("NTLM, padded")
            << "/range/ABCDE?mode=ntlm" << QStringList{"Add-Padding: true"};
    }
    void rangePrefixInEitherCase() {
        QFETCH(QString, target);
        QFETCH(QStringList, headers);
        // A backend of its own for each answer: its padding draws from the same seed.
        const auto answer = [&](const QString &asked) {
            Backend backend(indexFile, false, ntlmFile);
            return backend.Reply(Ask(asked.toStdString(), headers));
        };
        const service::Reply upper = answer(target);
        QCOMPARE(upper.response.result_int(), 200u);
        QVERIFY(!Body(upper).empty());
        QString mixed = target;
        for (qsizetype at = QStringLiteral("/range/").size(); at < mixed.size(); at += 2)
            mixed[at] = mixed[at].toLower();
        for (const QString &asked : {target.toLower(), mixed}) {
            const service::Reply reply = answer(asked);
            QCOMPARE(reply.response.result_int(), 200u);
            QCOMPARE(Body(reply), Body(upper));
            for (const char *name : {"ETag", "Last-Modified", "Content-Length"})
                QCOMPARE(Header(reply, name), Header(upper, name));
        }
    }

    // Without an index and without range look-ups nothing can answer.
    void noSource_data() {
        QTest::addColumn<QString>("index"); // configured, never there
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("named"); // in the text
        QTest::newRow("password, index configured")
            << "/srv/mein index/pwned-sha1.idx"
            << "/api/v2/pwnedpassword/passwort1"
            << "lekmora-index download -o '/srv/mein index/pwned-sha1.idx'";
        QTest::newRow("password, no index configured") << ""
                                                       << "/api/v2/pwnedpassword/passwort1"
                                                       << "index = ";
        QTest::newRow("SHA-1 range") << ""
                                     << "/range/ABCDE"
                                     << "kein SHA-1-Index";
        QTest::newRow("NTLM range") << ""
                                    << "/range/ABCDE?mode=ntlm"
                                    << "kein NTLM-Index";
    }
    void noSource() {
        QFETCH(QString, index);
        QFETCH(QString, target);
        QFETCH(QString, named);
        Backend backend(index.toStdString());
        const service::Reply reply = backend.Reply(Ask(target.toStdString()));
        QCOMPARE(reply.response.result_int(), 503u);
        QVERIFY2(Body(reply).find(named.toStdString()) != std::string::npos, Body(reply).c_str());
        QCOMPARE(std::string(reply.source), std::string("none"));
        // Not marked lasting: the index file it waits for may come.
        QCOMPARE(Header(reply, "Lekmora-Unavailable"), std::string());
    }

    // A compact index answers passwords but holds no whole hashes for a
    // range: a 503 with its text, marked lasting so that a client such as
    // lekmora-index audit does not try again.
    void compactIndexAnswersPasswordsButNoRanges() {
        const std::string compact = folder.filePath(QStringLiteral("compact.idx")).toStdString();
        hashindex::BuildCompact(*index, compact, hashindex::KeptBitsDefault);
        Backend backend(compact);
        const service::Reply password =
            backend.Reply(Ask("/api/v2/pwnedpassword/" + KnownPasswords().front().first));
        QCOMPARE(password.response.result_int(), 200u);
        const service::Reply range =
            backend.Reply(Ask("/range/" + HexDigest(KnownPasswords().front().first).substr(0, 5)));
        QCOMPARE(range.response.result_int(), 503u);
        QCOMPARE(Body(range), std::string(service::texts::CompactIndex));
        QCOMPARE(Header(range, "Lekmora-Unavailable"), std::string("compact-index"));
        QCOMPARE(Header(range, "Retry-After"), std::string());
    }

    void passwordThroughTheNetwork_data() {
        QTest::addColumn<service::UpstreamAnswer>("answer");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body"); // a part of it
        QTest::addColumn<QString>("retryAfter");
        using Outcome = service::UpstreamAnswer::Outcome;
        QTest::newRow("found") << Answered(200, RangeBody("passwort1")) << 200 << "42"
                               << "";
        QTest::newRow("not in its range") << Answered(200, RangeBody("abc")) << 404 << ""
                                          << "";
        QTest::newRow("too slow") << Failed(Outcome::TimedOut) << 504 << "nicht rechtzeitig"
                                  << "";
        QTest::newRow("unreachable") << Failed(Outcome::Failed) << 502 << "nicht erreichbar"
                                     << "";
        QTest::newRow("too large") << Failed(Outcome::TooLarge) << 502 << "unbrauchbare"
                                   << "";
        QTest::newRow("too many transfers") << Failed(Outcome::Busy) << 503 << "später"
                                            << "2";
        QTest::newRow("429") << Answered(429, {}, "17") << 429 << "zu viele"
                             << "17";
        QTest::newRow("403") << Answered(403) << 403 << "nicht erlaubt"
                             << "";
        QTest::newRow("400") << Answered(400) << 400 << "ungültig"
                             << "";
        QTest::newRow("500") << Answered(500) << 502 << "unbrauchbare"
                             << "";
        QTest::newRow("not a range")
            << Answered(200, "<html>Wartung</html>") << 502 << "unbrauchbare"
            << "";
    }
    void passwordThroughTheNetwork() {
        QFETCH(service::UpstreamAnswer, answer);
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QString, retryAfter);
        Backend backend("", true);
        backend.upstream.answer = answer;
        const service::Reply reply = backend.Reply(Ask("/api/v2/pwnedpassword/passwort1"));
        QCOMPARE(reply.response.result_int(), unsigned(status));
        QVERIFY2(Body(reply).find(body.toStdString()) != std::string::npos, Body(reply).c_str());
        QCOMPARE(QString::fromStdString(Header(reply, "Retry-After")), retryAfter);
        QCOMPARE(std::string(reply.source), std::string("upstream"));
        QCOMPARE(backend.resumed, 1); // built off the network's thread
        // Five hex digits and the padding header, nothing else, left.
        QCOMPARE(backend.upstream.asked.size(), std::size_t(1));
        QCOMPARE(backend.upstream.asked[0].url, RangeBase + HexDigest("passwort1").substr(0, 5));
        QCOMPARE(backend.upstream.asked[0].headers, std::vector<std::string>{"Add-Padding: true"});

        // An answered range is kept; a failure is not.
        const service::Reply again = backend.Reply(Ask("/api/v2/pwnedpassword/passwort1"));
        QCOMPARE(again.response.result_int(), unsigned(status));
        QCOMPARE(backend.upstream.asked.size(),
                 std::size_t(answer.status == 200 && status != 502 ? 1 : 2));
    }

    void accountThroughTheNetwork_data() {
        QTest::addColumn<service::UpstreamAnswer>("answer");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body"); // a part of it
        QTest::addColumn<QString>("retryAfter");
        using Outcome = service::UpstreamAnswer::Outcome;
        QTest::newRow("breaches") << Answered(200, V3Breaches) << 200 << "\"LogoType\":\"png\""
                                  << "";
        QTest::newRow("none") << Answered(404) << 404 << ""
                              << "";
        QTest::newRow("key refused") << Answered(401) << 401 << "API-Schlüssel abgelehnt"
                                     << "";
        QTest::newRow("429") << Answered(429, {}, "2") << 429 << "zu viele"
                             << "2";
        QTest::newRow("not a list") << Answered(200, "{\"Name\":\"x\"}") << 502 << "unbrauchbare"
                                    << "";
        QTest::newRow("unexpected") << Answered(418) << 502 << "(Status 418)"
                                    << "";
        QTest::newRow("too slow") << Failed(Outcome::TimedOut) << 504 << "nicht rechtzeitig"
                                  << "";
    }
    void accountThroughTheNetwork() {
        QFETCH(service::UpstreamAnswer, answer);
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QString, retryAfter);
        Backend backend(indexFile);
        backend.config.apiKey = ApiKey;
        backend.upstream.answer = answer;
        const service::Reply reply =
            backend.Reply(Ask("/api/v2/breachedaccount/a%2Bb@example.org"));
        QCOMPARE(reply.response.result_int(), unsigned(status));
        QVERIFY2(Body(reply).find(body.toStdString()) != std::string::npos, Body(reply).c_str());
        QCOMPARE(QString::fromStdString(Header(reply, "Retry-After")), retryAfter);
        QCOMPARE(int(reply.endpoint), int(service::Endpoint::Account));
        QCOMPARE(backend.resumed, 1);
        QCOMPARE(backend.upstream.asked.size(), std::size_t(1));
        QCOMPARE(backend.upstream.asked[0].url,
                 std::string("https://accounts.example/api/v3/breachedaccount/a%2Bb@example.org"
                             "?truncateResponse=false"));
        QCOMPARE(backend.upstream.asked[0].headers[0], "hibp-api-key: " + std::string(ApiKey));
    }

    void accountWithoutKeyIs401() {
        Backend backend(indexFile);
        const service::Reply reply = backend.Reply(Ask("/api/v2/breachedaccount/a@example.org"));
        QCOMPARE(reply.response.result_int(), 401u);
        QVERIFY(Body(reply).find("api-key-file") != std::string::npos);
        QVERIFY(backend.upstream.asked.empty());
    }

    // A request from a foreign page or for a foreign name is refused before
    // any source is asked, and the key is never used for it.
    void foreignRequestsAreRefused_data() {
        QTest::addColumn<QStringList>("headers"); // besides Host: 127.0.0.1:PORT
        QTest::addColumn<QString>("host");        // empty: the loopback one
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("keepAlive");
        QTest::addColumn<QString>("named"); // the header the refusal names
        QTest::newRow("foreign name")
            << QStringList() << "evil.example:47633" << 421 << false << "(Host)";
        QTest::newRow("foreign origin")
            << QStringList{"Origin: https://evil.example"} << "" << 403 << true << "(Origin)";
        QTest::newRow("null origin")
            << QStringList{"Origin: null"} << "" << 403 << true << "(Origin)";
        QTest::newRow("cross-site")
            << QStringList{"Sec-Fetch-Site: cross-site"} << "" << 403 << true << "(Sec-Fetch-Site)";
        // Another program's page on 127.0.0.1 (another port) is same-site.
        QTest::newRow("same-site")
            << QStringList{"Sec-Fetch-Site: same-site"} << "" << 403 << true << "(Sec-Fetch-Site)";
        QTest::newRow("same-origin")
            << QStringList{"Sec-Fetch-Site: same-origin"} << "" << 200 << true << "";
        QTest::newRow("typed address")
            << QStringList{"Sec-Fetch-Site: none"} << "" << 200 << true << "";
        QTest::newRow("chunked with a length")
            << QStringList{"Transfer-Encoding: chunked", "Content-Length: 5"} << "" << 400 << false
            << "(Transfer-Encoding)";
        QTest::newRow("allowed name") << QStringList() << "lekmora.example" << 200 << true << "";
    }
    void foreignRequestsAreRefused() {
        QFETCH(QStringList, headers);
        QFETCH(QString, host);
        QFETCH(int, status);
        QFETCH(bool, keepAlive);
        QFETCH(QString, named);
        Backend backend(indexFile, true);
        backend.config.apiKey = ApiKey;
        backend.upstream.answer = Answered(404);
        backend.HoldCatalogue(CatalogueBytes);
        // Each target with its status when the request is taken.
        for (const auto &[target, taken] :
             {std::pair{"/api/v2/breachedaccount/a@example.org", 404},
              std::pair{"/range/ABCDE", 200}, std::pair{"/api/v3/breaches", 200},
              std::pair{"/api/v3/breach/Adobe", 200}}) {
            service::Request request = Ask(target, headers);
            if (!host.isEmpty())
                request.set(bhttp::field::host, host.toStdString());
            const service::Reply reply = backend.Reply(request);
            QCOMPARE(reply.response.result_int(), unsigned(status == 200 ? taken : status));
            QCOMPARE(reply.response.keep_alive(), keepAlive);
            QVERIFY(!Body(reply).empty() || status == 200);
            QVERIFY2(Body(reply).find(named.toStdString()) != std::string::npos,
                     Body(reply).c_str());
        }
        QCOMPARE(backend.upstream.asked.size(), std::size_t(status == 200 ? 1 : 0));
    }

    void badReadsClose_data() {
        QTest::addColumn<int>("what");
        QTest::addColumn<int>("status");
        QTest::newRow("late") << int(service::BadRead::Late) << 408;
        QTest::newRow("head too large") << int(service::BadRead::HeadTooLarge) << 400;
        QTest::newRow("malformed") << int(service::BadRead::Malformed) << 400;
        QTest::newRow("a body") << int(service::BadRead::BodyFollows) << 400;
    }
    void badReadsClose() {
        QFETCH(int, what);
        QFETCH(int, status);
        const service::Reply reply = service::RespondToBadRead(service::BadRead(what));
        QCOMPARE(reply.response.result_int(), unsigned(status));
        QVERIFY(!reply.response.keep_alive());
        QVERIFY(!Body(reply).empty());
        QCOMPARE(int(reply.endpoint), int(service::Endpoint::Bad));
    }

    // A send that throws after it took its reply (no memory while its write
    // is started) has answered: neither a 500 nor a late answer follows, and
    // nothing leaves Respond.
    void answeredOnceWhenSendThrows_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QStringList>("headers");
        QTest::addColumn<bool>("network"); // no index: the range over the network
        QTest::addColumn<int>("status");
        QTest::newRow("from the index")
            << "/api/v2/pwnedpassword/passwort1" << QStringList() << false << 200;
        QTest::newRow("after the network")
            << "/api/v2/pwnedpassword/passwort1" << QStringList() << true << 200;
        QTest::newRow("refused") << "/health" << QStringList{"Sec-Fetch-Site: cross-site"} << false
                                 << 403;
        QTest::newRow("bad target") << "/range/XYZ" << QStringList() << false << 400;
    }
    void answeredOnceWhenSendThrows() {
        QFETCH(QString, target);
        QFETCH(QStringList, headers);
        QFETCH(bool, network);
        QFETCH(int, status);
        Backend backend(network ? std::string() : indexFile, network);
        backend.upstream.answer = Answered(200, RangeBody("passwort1"));
        QList<int> statuses;
        const service::Sources sources = backend.Sources();
        service::Respond(Ask(target.toStdString(), headers), sources,
                         [&statuses](service::Reply reply) {
                             statuses.append(int(reply.response.result_int()));
                             if (statuses.size() == 1) // a second reply would go through
                                 throw std::bad_alloc();
                         });
        QCOMPARE(statuses, QList<int>{status});
        QCOMPARE(backend.resumed, network ? 1 : 0);
    }

    void catalogueTakesOnlyAWholeList_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("count"); // -1: refused
        QTest::newRow("three breaches") << QByteArray::fromStdString(CatalogueBytes) << 3;
        QTest::newRow("blanks around") << QByteArray(" [ {\"Name\":\"A\"} ]\n") << 1;
        QTest::newRow("same name twice") << QByteArray("[{\"Name\":\"A\"},{\"Name\":\"a\"}]") << 2;
        QTest::newRow("ends early")
            << QByteArray::fromStdString(CatalogueBytes.substr(0, CatalogueBytes.size() - 20))
            << -1;
        QTest::newRow("ends after an element") << QByteArray("[{\"Name\":\"A\"},") << -1;
        QTest::newRow("empty") << QByteArray() << -1;
        QTest::newRow("empty list") << QByteArray("[]") << -1;
        QTest::newRow("an object") << QByteArray("{\"Name\":\"A\"}") << -1;
        QTest::newRow("an error page") << QByteArray("<html>Bad gateway</html>") << -1;
        QTest::newRow("a string in the list") << QByteArray("[{\"Name\":\"A\"},\"B\"]") << -1;
        QTest::newRow("a list in the list") << QByteArray("[[{\"Name\":\"A\"}]]") << -1;
        QTest::newRow("no name") << QByteArray("[{\"Name\":\"A\"},{\"Title\":\"B\"}]") << -1;
        QTest::newRow("name only nested") << QByteArray("[{\"Extra\":{\"Name\":\"A\"}}]") << -1;
        QTest::newRow("name not a string") << QByteArray("[{\"Name\":7}]") << -1;
        QTest::newRow("something after") << QByteArray("[{\"Name\":\"A\"}]x") << -1;
        QTest::newRow("not UTF-8") << QByteArray("[{\"Name\":\"\xC3\"}]") << -1;
    }
    void catalogueTakesOnlyAWholeList() {
        QFETCH(QByteArray, bytes);
        QFETCH(int, count);
        const auto copy = service::CatalogueCopy::Read(bytes.toStdString());
        QCOMPARE(copy.has_value(), count >= 0);
        if (copy) {
            QCOMPARE(int(copy->Count()), count);
            QCOMPARE(copy->Bytes(), bytes.toStdString()); // kept as sent
        }
    }

    void catalogueAnswers_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body"); // whole, or the German text's start
        const QByteArray adobe =
            QByteArray::fromStdString(CatalogueBytes.substr(1, CatalogueBytes.find('\n') - 2));
        QTest::newRow("the list") << "/api/v3/breaches" << 200
                                  << QByteArray::fromStdString(CatalogueBytes);
        QTest::newRow("one breach") << "/api/v3/breach/Adobe" << 200 << adobe;
        QTest::newRow("name in another case") << "/api/v3/breach/aDOBE" << 200 << adobe;
        QTest::newRow("escaped name") << "/api/v3/breach/%C3%9Cbel" << 200
                                      << QByteArray("{\"Name\":\"\xC3\x9C"
                                                    "bel\",\"IsVerified\":false}");
        QTest::newRow("nested name is no breach")
            << "/api/v3/breach/Inner" << 404 << QByteArray(service::texts::UnknownBreach);
        QTest::newRow("unknown") << "/api/v3/breach/Nirgends" << 404
                                 << QByteArray(service::texts::UnknownBreach);
        QTest::newRow("no name") << "/api/v3/breach/" << 400 << QByteArray("Der zu");
        QTest::newRow("two segments") << "/api/v3/breach/a/b" << 400 << QByteArray("Der zu");
    }
    void catalogueAnswers() {
        QFETCH(QString, target);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        Backend backend(indexFile);
        backend.HoldCatalogue(CatalogueBytes);
        const service::Reply reply = backend.Reply(Ask(target.toStdString()));
        QCOMPARE(int(reply.response.result_int()), status);
        QVERIFY2(Body(reply).starts_with(body.toStdString()), Body(reply).c_str());
        if (status == 200) {
            QCOMPARE(Body(reply).size(), std::size_t(body.size()));
            QCOMPARE(Header(reply, "Content-Type"), std::string("application/json; charset=utf-8"));
            QCOMPARE(reply.source, std::string_view("catalogue"));
        }
        QVERIFY(backend.upstream.asked.empty());
    }

    void catalogueListIsConditional() {
        Backend backend(indexFile);
        backend.HoldCatalogue(CatalogueBytes);
        const service::Reply first = backend.Reply(Ask("/api/v3/breaches"));
        const std::string tag = Header(first, "ETag");
        QVERIFY(tag.starts_with('"') && tag.size() > 2);
        service::Reply again = backend.Reply(
            Ask("/api/v3/breaches", {"If-None-Match: " + QString::fromStdString(tag)}));
        QCOMPARE(again.response.result_int(), 304u);
        QVERIFY(Body(again).empty());
        QCOMPARE(Header(again, "ETag"), tag);

        // Another list has another tag: the old one is no longer current.
        backend.HoldCatalogue("[{\"Name\":\"Adobe\"}]");
        again = backend.Reply(
            Ask("/api/v3/breaches", {"If-None-Match: " + QString::fromStdString(tag)}));
        QCOMPARE(again.response.result_int(), 200u);
        QCOMPARE(Body(again), std::string("[{\"Name\":\"Adobe\"}]"));
    }

    // Before a catalogue is held (none stored, a damaged file, no folder for
    // one) both endpoints say so, and /health too.
    void catalogueNotHeldYet_data() {
        QTest::addColumn<bool>("folder");
        QTest::addColumn<QByteArray>("stored"); // empty: no file
        QTest::newRow("no file") << true << QByteArray();
        QTest::newRow("damaged file") << true << QByteArray("[{\"Name\":\"Adobe\"");
        QTest::newRow("no folder") << false << QByteArray();
    }
    void catalogueNotHeldYet() {
        QFETCH(bool, folder);
        QFETCH(QByteArray, stored);
        Backend backend(indexFile);
        if (folder)
            backend.HoldCatalogue(stored.toStdString());
        for (const char *target : {"/api/v3/breaches", "/api/v3/breach/Adobe"}) {
            const service::Reply reply = backend.Reply(Ask(target));
            QCOMPARE(reply.response.result_int(), 503u);
            QCOMPARE(Body(reply), std::string(service::texts::NoCatalogue));
        }
        const QJsonObject catalogue =
            QJsonDocument::fromJson(QByteArray::fromStdString(Body(backend.Reply(Ask("/health")))))
                .object()[QStringLiteral("catalogue")]
                .toObject();
        QCOMPARE(catalogue[QStringLiteral("loaded")].toBool(true), false);
        QVERIFY(backend.upstream.asked.empty());
    }

    void healthShowsTheCatalogue() {
        Backend backend(indexFile);
        const std::int64_t now = QDateTime::currentSecsSinceEpoch();
        backend.HoldCatalogue(CatalogueBytes, now - 7200);
        const QJsonObject catalogue =
            QJsonDocument::fromJson(QByteArray::fromStdString(Body(backend.Reply(Ask("/health")))))
                .object()[QStringLiteral("catalogue")]
                .toObject();
        QCOMPARE(catalogue[QStringLiteral("loaded")].toBool(), true);
        QCOMPARE(catalogue[QStringLiteral("breaches")].toInt(), 3);
        QCOMPARE(catalogue[QStringLiteral("file")].toString(),
                 backend.catalogueFolder.filePath(QStringLiteral("breaches.json")));
        const qint64 age = catalogue[QStringLiteral("ageSeconds")].toInteger(-1);
        QVERIFY2(age >= 7200 && age < 7200 + 600, QByteArray::number(age));

        // Without the time of its fetch the age is unknown.
        backend.HoldCatalogue(CatalogueBytes);
        const QJsonObject unknown =
            QJsonDocument::fromJson(QByteArray::fromStdString(Body(backend.Reply(Ask("/health")))))
                .object()[QStringLiteral("catalogue")]
                .toObject();
        QVERIFY(unknown[QStringLiteral("ageSeconds")].isNull());
        QCOMPARE(unknown[QStringLiteral("breaches")].toInt(), 3);
    }

    void healthNamesTheSources() {
        Backend backend(indexFile, true);
        service::Reply reply = backend.Reply(Ask("/health"));
        QCOMPARE(reply.response.result_int(), 200u);
        QCOMPARE(Header(reply, "Cache-Control"), std::string("no-store"));
        QJsonObject health =
            QJsonDocument::fromJson(QByteArray::fromStdString(Body(reply))).object();
        QCOMPARE(health[QStringLiteral("passwordSource")].toString(), QStringLiteral("index"));
        QCOMPARE(health[QStringLiteral("indexes")]
                     .toArray()[0]
                     .toObject()[QStringLiteral("entries")]
                     .toInteger(),
                 qint64(index->EntryCount()));
        QCOMPARE(
            health[QStringLiteral("upstream")].toObject()[QStringLiteral("lastFetch")].toString(),
            QStringLiteral("none"));
        QVERIFY(backend.upstream.asked.empty());

        // ?check=upstream asks for one range; a failure says unreachable.
        for (const bool answers : {true, false}) {
            backend.upstream.answer = answers ? Answered(200, RangeBody("abc"))
                                              : Failed(service::UpstreamAnswer::Outcome::Failed);
            backend.cache.emplace(service::RangeCache::Settings{RangeBase},
                                  backend.upstream); // nothing kept
            reply = backend.Reply(Ask("/health?check=upstream"));
            health = QJsonDocument::fromJson(QByteArray::fromStdString(Body(reply))).object();
            QCOMPARE(
                health[QStringLiteral("upstream")].toObject()[QStringLiteral("reachable")].toBool(),
                answers);
        }
    }
};

QTEST_APPLESS_MAIN(TestServiceHandlers)
#include "tst_service_handlers.moc"
