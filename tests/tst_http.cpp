// The HTTP client against real servers on 127.0.0.1: TLS with a test CA made
// here, scripted plain listeners for broken conversations.

#include "Curl.h"
#include "Exceptions.h"
#include "Gzip.h"
#include "HttpClient.h"
#include "LocalOnly.h"
#include "MultiDriver.h"
#include "RunningServer.h"
#include "ScopedEnvironment.h"
#include "ScriptedServer.h"
#include "TestCertificates.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <curl/curl.h>
#include <thread>

namespace {

// What the events of one Get reported.
struct Outcome {
    int completions = 0;
    int status = 0;
    QString body;
    QStringList errors;
};

QString HeaderOf(const httplib::Headers &headers, const char *name) {
    const auto found = headers.find(name);
    return found == headers.end() ? QString() : QString::fromStdString(found->second);
}

void Sleep(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Holds a connection open without answering, until the server stops.
void Stall(const ScriptedServer &server, int maxMs = 10000) {
    for (int waited = 0; !server.Stopping() && waited < maxMs; waited += 20)
        Sleep(20);
}

// Names a proxy in the environment, where libcurl looks for one, for as long
// as it lives; an empty one changes nothing.
class ProxyOfTheEnvironment {
public:
    explicit ProxyOfTheEnvironment(const QString &proxy)
        : FSet(!proxy.isEmpty()) {
        if (!FSet)
            return;
        qputenv("ALL_PROXY", proxy.toUtf8());
        for (const char *name : {"no_proxy", "NO_PROXY"}) {
            FNoProxy.append({name, qgetenv(name)});
            qunsetenv(name);
        }
    }
    ~ProxyOfTheEnvironment() {
        if (!FSet)
            return;
        qunsetenv("ALL_PROXY");
        for (const auto &[name, value] : FNoProxy) {
            if (!value.isEmpty())
                qputenv(name, value);
        }
    }
    ProxyOfTheEnvironment(const ProxyOfTheEnvironment &) = delete;
    ProxyOfTheEnvironment &operator=(const ProxyOfTheEnvironment &) = delete;

private:
    bool FSet;
    QList<QPair<const char *, QByteArray>> FNoProxy;
};

} // namespace

class TestHttp : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestCertificates> certificates;

    // A client as the main window sets it up, trusting the test CA.
    std::unique_ptr<THttpClient> NewClient() {
        auto client = std::make_unique<THttpClient>();
        client->UserAgent = QStringLiteral("Brenvik URI Client/1.0");
        client->CaFile = certificates->caFile;
        return client;
    }

    static Outcome Get(THttpClient &client, const QString &url,
                       const std::function<void(const THttpResponse &)> &onCompleted = {}) {
        Outcome outcome;
        THttpRequest request(&client);
        client.OnRequestError = [&outcome](QObject *, const QString &error) {
            outcome.errors << error;
        };
        request.OnRequestCompleted = [&outcome, &onCompleted](QObject *,
                                                              const THttpResponse &response) {
            ++outcome.completions;
            outcome.status = response.GetStatusCode();
            if (onCompleted)
                onCompleted(response);
            outcome.body = response.ContentAsString();
        };
        request.Get(url);
        return outcome;
    }

    std::unique_ptr<TlsServer> NewTlsServer(X509 *certificate, X509_STORE *clientCas = nullptr) {
        return std::make_unique<TlsServer>(certificate, certificates->serverKey.get(), clientCas);
    }

private slots:
    void initTestCase() { certificates = std::make_unique<TestCertificates>(); }

    // ---- the multi driver of the service and the index tool, and answer headers

    void headerLines() {
        http::ResponseHeaders headers;
        for (const char *line :
             {"HTTP/1.1 429 Too Many Requests\r\n", "ETag:  \"abc\" \r\n",
              "last-modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n", "RETRY-AFTER:\t120\r\n",
              "Retry-After-Extra: 5\r\n", "X-ETag: no\r\n", "Retry-After\r\n", "\r\n"})
            http::ReadHeaderLine(line, headers);
        QCOMPARE(headers.etag, std::string("\"abc\""));
        QCOMPARE(headers.lastModified, std::string("Mon, 01 Jan 2024 00:00:00 GMT"));
        QCOMPARE(headers.retryAfter, std::string("120"));
        // A redirect's or a 1xx's headers are not the answer's.
        http::ReadHeaderLine("HTTP/2 200\r\n", headers);
        QVERIFY(headers.etag.empty() && headers.lastModified.empty());
        QVERIFY(headers.retryAfter.empty());
    }

    void retryAfter_data() {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("seconds"); // -1: none
        QTest::newRow("seconds") << QByteArray("120") << 120;
        QTest::newRow("zero") << QByteArray("0") << 0;
        QTest::newRow("with blanks") << QByteArray(" \t7\r\n") << 7;
        QTest::newRow("more than an hour") << QByteArray("7200") << 3600;
        QTest::newRow("beyond 64 bits") << QByteArray("99999999999999999999999") << 3600;
        QTest::newRow("date, RFC 1123") << QByteArray("Sun, 06 Nov 1994 08:49:37 GMT") << 90;
        QTest::newRow("date, RFC 850") << QByteArray("Sunday, 06-Nov-94 08:49:37 GMT") << 90;
        QTest::newRow("date, asctime") << QByteArray("Sun Nov  6 08:49:37 1994") << 90;
        QTest::newRow("date past") << QByteArray("Sun, 06 Nov 1994 08:40:00 GMT") << 0;
        QTest::newRow("date next day") << QByteArray("Mon, 07 Nov 1994 08:48:07 GMT") << 3600;
        QTest::newRow("empty") << QByteArray("") << -1;
        QTest::newRow("blanks only") << QByteArray("  ") << -1;
        QTest::newRow("negative") << QByteArray("-5") << -1;
        QTest::newRow("words") << QByteArray("soon") << -1;
    }

    void retryAfter() {
        QFETCH(QByteArray, value);
        QFETCH(int, seconds);
        // 08:48:07 on the day of the dates above.
        const auto now = std::chrono::system_clock::from_time_t(784111777 - 90);
        QCOMPARE(http::RetryAfterDelay(value.toStdString(), now).count(), std::int64_t(seconds));
    }

    // Transfers at once: each ends once with its own body and headers, a body
    // over the limit ends its transfer, one taken out is never reported, and a
    // transfer is reused after Clear.
    void driverRunsTransfers() {
        QCOMPARE(http::GlobalInitOnce(), CURLE_OK);
        PlainServer server;
        server.Server().Get(
            R"(/(\w+))", [](const httplib::Request &request, httplib::Response &response) {
                const std::string name = request.matches[1];
                if (name == "slow")
                    Sleep(3000);
                response.status = name == "busy" ? 503 : 200;
                response.set_header("ETag", "\"" + name + "\"");
                if (name == "busy")
                    response.set_header("Retry-After", "Sun, 06 Nov 1994 08:49:37 GMT");
                response.set_content(name == "big" ? std::string(5000, 'b') : name, "text/plain");
            });
        server.Start();

        struct Named : http::Transfer {
            explicit Named(std::string text)
                : http::Transfer(1000)
                , name(std::move(text)) {}
            std::string name;
            int ends = 0;
            CURLcode result = CURLE_OK;
        };
        std::vector<std::unique_ptr<Named>> transfers;
        http::MultiDriver driver;
        for (const char *name : {"one", "two", "busy", "big", "gone"}) {
            transfers.push_back(std::make_unique<Named>(name));
            const std::string url =
                "http://127.0.0.1:" + std::to_string(server.Port()) + "/" + name;
            curl_easy_setopt(transfers.back()->Easy(), CURLOPT_URL, url.c_str());
            driver.Add(*transfers.back());
        }
        QCOMPARE(driver.Running(), std::size_t(5));
        driver.Remove(*transfers[4]); // "gone", before it began
        QCOMPARE(driver.Running(), std::size_t(4));

        const auto runAll = [&driver] {
            for (int turn = 0; driver.Running() > 0 && turn < 500; ++turn) {
                driver.Perform([](http::Transfer &ended, CURLcode result) {
                    auto &named = static_cast<Named &>(ended);
                    ++named.ends;
                    named.result = result;
                });
                driver.Poll(std::chrono::milliseconds(20));
            }
        };
        runAll();
        QCOMPARE(driver.Running(), std::size_t(0));
        for (const std::string name : {"one", "two"}) {
            const Named &named = **std::find_if(transfers.begin(), transfers.end(),
                                                [&](const auto &t) { return t->name == name; });
            QCOMPARE(named.ends, 1);
            QCOMPARE(named.result, CURLE_OK);
            QCOMPARE(named.Status(), 200L);
            QCOMPARE(named.Body(), name);
            QCOMPARE(named.Headers().etag, "\"" + name + "\"");
        }
        QCOMPARE(transfers[2]->Status(), 503L);
        QCOMPARE(transfers[2]->Headers().retryAfter, std::string("Sun, 06 Nov 1994 08:49:37 GMT"));
        QCOMPARE(transfers[3]->ends, 1);
        QCOMPARE(transfers[3]->result, CURLE_WRITE_ERROR);
        QVERIFY(transfers[3]->TooLarge());
        QCOMPARE(transfers[4]->ends, 0);

        // The same transfer again: nothing of the first answer is left.
        Named &again = *transfers[2];
        const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/one";
        curl_easy_setopt(again.Easy(), CURLOPT_URL, url.c_str());
        again.Clear();
        driver.Add(again);
        runAll();
        QCOMPARE(again.ends, 2);
        QCOMPARE(again.Body(), std::string("one"));
        QVERIFY(again.Headers().retryAfter.empty());
    }

    // Wake, from any thread, ends a Poll at once, or the next one.
    void driverWakeEndsPoll() {
        http::MultiDriver driver;
        QElapsedTimer timer;
        timer.start();
        driver.Wake();
        driver.Poll(std::chrono::milliseconds(20000));
        std::thread waker([&driver] {
            Sleep(50);
            driver.Wake();
        });
        driver.Poll(std::chrono::milliseconds(20000));
        waker.join();
        QVERIFY(timer.elapsed() < 10000);
    }

    void requestOnTheWire() {
        auto server = NewTlsServer(certificates->server.get());
        server->Server().Get(".*", [](const httplib::Request &, httplib::Response &response) {
            response.set_content("[]", "application/json");
        });
        server->Start();
        auto client = NewClient();
        const QString base = QStringLiteral("https://127.0.0.1:%1/api/v2/").arg(server->Port());
        const Outcome outcome =
            Get(*client, base + QStringLiteral("breachedaccount/a%2Bb+c%2Fd%C3%A4%25"));
        QVERIFY2(outcome.errors.isEmpty(), qPrintable(outcome.errors.join(QLatin1Char('|'))));
        QCOMPARE(outcome.completions, 1);
        QCOMPARE(outcome.status, 200);
        QCOMPARE(outcome.body, QStringLiteral("[]"));

        const auto seen = server->Seen();
        QCOMPARE(seen.size(), std::size_t(1));
        QCOMPARE(QString::fromStdString(seen[0].target),
                 QStringLiteral("/api/v2/breachedaccount/a%2Bb+c%2Fd%C3%A4%25"));
        QCOMPARE(HeaderOf(seen[0].headers, "User-Agent"), QStringLiteral("Brenvik URI Client/1.0"));
        QVERIFY(seen[0].headers.find("Accept") == seen[0].headers.end());
        QVERIFY(seen[0].headers.find("Cookie") == seen[0].headers.end());
        QVERIFY(seen[0].headers.find("Host") != seen[0].headers.end());
    }

    void answersOfAnyCodeComplete() {
        auto server = NewTlsServer(certificates->server.get());
        server->Server().Get(R"(/(\d+))",
                             [](const httplib::Request &request, httplib::Response &response) {
                                 response.status = std::stoi(request.matches[1]);
                                 response.set_content("x", "text/plain");
                             });
        server->Start();
        auto client = NewClient();
        for (const int code : {404, 400, 401, 403, 407, 429, 500, 308}) {
            const Outcome outcome = Get(
                *client, QStringLiteral("https://127.0.0.1:%1/%2").arg(server->Port()).arg(code));
            QVERIFY2(outcome.errors.isEmpty(), qPrintable(outcome.errors.join(QLatin1Char('|'))));
            QCOMPARE(outcome.status, code);
        }
    }

    void certificateFailures_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("untrusted issuer") << "stranger"
                                          << "Serverzertifikat nicht akzeptiert";
        QTest::newRow("expired") << "expired"
                                 << "Serverzertifikat nicht akzeptiert";
        QTest::newRow("wrong host") << "wrong host"
                                    << "Serverzertifikat nicht akzeptiert";
        QTest::newRow("client certificate asked") << "client"
                                                  << "Nicht spezifiziertes Zertifikat vom Client";
    }
    void certificateFailures() {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        X509 *certificate = kind == "stranger"     ? certificates->stranger.get()
                            : kind == "expired"    ? certificates->expired.get()
                            : kind == "wrong host" ? certificates->otherHost.get()
                                                   : certificates->server.get();
        X509_STORE *clientCas = nullptr; // the server takes ownership
        if (kind == "client") {
            clientCas = X509_STORE_new();
            X509_STORE_add_cert(clientCas, certificates->ca.get());
        }
        EVP_PKEY *key =
            kind == "stranger" ? certificates->strangerKey.get() : certificates->serverKey.get();
        auto server = std::make_unique<TlsServer>(certificate, key, clientCas);
        server->Server().Get(".*", [](const httplib::Request &, httplib::Response &response) {
            response.set_content("[]", "application/json");
        });
        server->Start();
        QVERIFY(server->Port() > 0);
        auto client = NewClient();
        const Outcome outcome =
            Get(*client, QStringLiteral("https://127.0.0.1:%1/").arg(server->Port()));
        QCOMPARE(outcome.completions, 0);
        QCOMPARE(outcome.errors, QStringList{message});
    }

    void handshakeBrokenOffBeforeCertificate() {
        ScriptedServer server([](int, const std::string &, const ScriptedServer &) {}, false);
        auto client = NewClient();
        const Outcome outcome =
            Get(*client, QStringLiteral("https://127.0.0.1:%1/").arg(server.Port()));
        QCOMPARE(outcome.errors, QStringList{"Fehler beim Abrufen des Serverzertifikats"});
    }

    // Failures of real transfers, each with its whole message: the common ones
    // described in German, the rare ones in libcurl's words. PORT stands for
    // the listener's port.
    void transportFailures_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("proxy"); // the proxy of the environment, or none
        QTest::addColumn<QString>("message");
        const QString local = QStringLiteral("http://127.0.0.1:PORT/x");
        QTest::newRow("local service refuses")
            << "refused" << local << ""
            << "Fehler beim Senden der Daten: (7) Der lokale Prüfdienst lekmora-service läuft "
               "nicht (keine Verbindung zu 127.0.0.1:PORT)";
        QTest::newRow("no answer in time")
            << "stall" << local << ""
            << "Fehler beim Empfangen der Daten: (28) Der Server hat nicht rechtzeitig "
               "geantwortet (Zeitüberschreitung)";
        QTest::newRow("closed without answer")
            << "close" << local << ""
            << "Fehler beim Empfangen der Daten: (52) Der Server hat die Verbindung ohne Antwort "
               "geschlossen";
        QTest::newRow("connection reset")
            << "reset" << local << ""
            << "Fehler beim Empfangen der Daten: (56) Die Verbindung wurde beim Empfangen "
               "unterbrochen";
        QTest::newRow("body cut short")
            << "short" << local << ""
            << "Fehler beim Lesen der Daten: (18) Die Verbindung endete, bevor die Antwort "
               "vollständig war";
        QTest::newRow("body stalls") << "slow body" << local << ""
                                     << "Fehler beim Empfangen der Daten: (28) Die Übertragung "
                                        "der Antwort ist ins Stocken geraten (Zeitüberschreitung)";
        QTest::newRow("no HTTP answer (rare: libcurl's text)")
            << "garbage" << local << ""
            << "Fehler beim Abrufen der Header: (1) " +
                   QString::fromUtf8(curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL));
        // The proxy resolves the name itself: nothing is looked up here.
        QTest::newRow("SOCKS proxy refuses")
            << "socks refuses"
            << "http://lookup.invalid/x"
            << "socks5h://127.0.0.1:PORT"
            << "Fehler beim Senden der Daten: (97) Der Proxyserver hat die Verbindung nicht "
               "hergestellt";
        // Not a certificate failure: no handshake with the server began.
        QTest::newRow("HTTP proxy refuses the tunnel")
            << "tunnel refused"
            << "https://lookup.invalid/x"
            << "http://127.0.0.1:PORT"
            << "Fehler beim Senden der Daten: (56) Der Proxyserver hat die Verbindung abgelehnt "
               "(Antwort 403)";
    }
    void transportFailures() {
        QFETCH(QString, script);
        QFETCH(QString, url);
        QFETCH(QString, proxy);
        QFETCH(QString, message);
        ScriptedServer server(
            [script](int socket, const std::string &, const ScriptedServer &self) {
                if (script == "stall") {
                    Stall(self);
                } else if (script == "reset") {
                    const linger abort{1, 0}; // closing sends a reset
                    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                } else if (script == "short") {
                    ScriptedServer::Send(
                        socket, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[{\"Name\":");
                } else if (script == "slow body") {
                    ScriptedServer::Send(socket, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[");
                    Stall(self);
                } else if (script == "garbage") {
                    ScriptedServer::Send(socket, "SMTP ready\r\n\r\n");
                } else if (script == "socks refuses") {
                    // The proxy accepts none of the offered ways to log in.
                    char greeting[16];
                    [[maybe_unused]] const auto got = ::recv(socket, greeting, sizeof greeting, 0);
                    ScriptedServer::Send(socket, std::string("\x05\xff", 2));
                } else if (script == "tunnel refused") {
                    ScriptedServer::Send(socket,
                                         "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
                }
            },
            script != "socks refuses");
        int port = server.Port();
        if (script == "refused") {
            ScriptedServer closed([](int, const std::string &, const ScriptedServer &) {});
            port = closed.Port(); // free again once it is gone
        }
        const QString portText = QString::number(port);
        const ProxyOfTheEnvironment useProxy(
            QString(proxy).replace(QLatin1String("PORT"), portText));
        auto client = NewClient();
        client->ResponseTimeout = 1000;
        const Outcome outcome = Get(*client, QString(url).replace(QLatin1String("PORT"), portText));
        QCOMPARE(outcome.completions, 0);
        QCOMPARE(outcome.errors,
                 QStringList{QString(message).replace(QLatin1String("PORT"), portText)});
    }

    void invalidAddress_data() {
        QTest::addColumn<QString>("url");
        QTest::newRow("no scheme") << "breachedaccount/a@b.example";
        QTest::newRow("unknown scheme") << "htps://127.0.0.1/api/v2/x";
        QTest::newRow("other protocol") << "ftp://127.0.0.1/x";
        QTest::newRow("blank in host") << "https://127.0.0 .1/x";
        QTest::newRow("empty") << "";
    }
    void invalidAddress() {
        QFETCH(QString, url);
        auto client = NewClient();
        const Outcome outcome = Get(*client, url);
        QCOMPARE(outcome.errors, QStringList{QStringLiteral("Ungültiger URL: \"%1\"").arg(url)});
    }

    // The hop to this machine carries a password in clear: a proxy named in
    // the environment never sees it, whatever no_proxy says.
    void loopbackNeverThroughAProxy_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QByteArray>("noProxy");
        QTest::newRow("127.0.0.1") << "127.0.0.1" << QByteArray();
        QTest::newRow("localhost") << "localhost" << QByteArray();
        QTest::newRow("no_proxy names other hosts") << "127.0.0.1" << QByteArray("lookup.invalid");
    }
    void loopbackNeverThroughAProxy() {
        QFETCH(QString, host);
        QFETCH(QByteArray, noProxy);
        PlainServer target;
        target.Server().Get("/x", [](const httplib::Request &, httplib::Response &response) {
            response.set_content("direct", "text/plain");
        });
        target.Start();
        ScriptedServer proxy([](int socket, const std::string &, const ScriptedServer &) {
            ScriptedServer::Send(socket, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nproxy");
        });
        const ProxyOfTheEnvironment useProxy(
            QStringLiteral("http://127.0.0.1:%1").arg(proxy.Port()));
        ScopedEnvironment environment;
        if (!noProxy.isEmpty())
            environment.Set("no_proxy", noProxy);
        auto client = NewClient();
        const Outcome outcome =
            Get(*client, QStringLiteral("http://%1:%2/x").arg(host).arg(target.Port()));
        QCOMPARE(outcome.errors, QStringList());
        QCOMPARE(outcome.body, QStringLiteral("direct"));
        QCOMPARE(proxy.Connections(), 0);
    }

    // Hosts that no_proxy names still go direct, and "*" alone keeps meaning all.
    void noProxyListKeepsTheEnvironment_data() {
        QTest::addColumn<QByteArray>("noProxy");
        QTest::addColumn<QString>("list");
        QTest::newRow("none") << QByteArray() << "localhost,127.0.0.0/8,::1";
        QTest::newRow("names") << QByteArray("corp.example,10.0.0.0/8")
                               << "corp.example,10.0.0.0/8,localhost,127.0.0.0/8,::1";
        QTest::newRow("all") << QByteArray("*") << "*";
    }
    void noProxyListKeepsTheEnvironment() {
        QFETCH(QByteArray, noProxy);
        QFETCH(QString, list);
        ScopedEnvironment environment;
        environment.Set("NO_PROXY", QByteArray());
        environment.Set("no_proxy", noProxy.isEmpty() ? QByteArray() : noProxy);
        QCOMPARE(QString::fromStdString(http::NoProxyList()), list);
    }

    void redirects() {
        PlainServer plain;
        plain.Server().Get("/final", [](const httplib::Request &, httplib::Response &response) {
            response.set_content("plain", "text/plain");
        });
        plain.Start();
        auto server = NewTlsServer(certificates->server.get());
        server->Server().Get(
            R"(/hop/(\d+))", [](const httplib::Request &request, httplib::Response &response) {
                const int left = std::stoi(request.matches[1]);
                response.status = left % 2 ? 302 : 307;
                response.set_header("Location",
                                    left > 0 ? "../hop/" + std::to_string(left - 1) : "/end");
            });
        server->Server().Get("/end", [](const httplib::Request &, httplib::Response &response) {
            response.set_content("end", "text/plain");
        });
        server->Server().Get("/loop", [](const httplib::Request &, httplib::Response &response) {
            response.status = 301;
            response.set_header("Location", "/loop");
        });
        const int plainPort = plain.Port();
        server->Server().Get(
            "/downgrade", [plainPort](const httplib::Request &, httplib::Response &response) {
                response.status = 302;
                response.set_header("Location",
                                    "http://127.0.0.1:" + std::to_string(plainPort) + "/final");
            });
        server->Server().Get("/permanent",
                             [](const httplib::Request &, httplib::Response &response) {
                                 response.status = 308;
                                 response.set_header("Location", "/end");
                             });
        server->Start();
        auto client = NewClient();
        const QString base = QStringLiteral("https://127.0.0.1:%1").arg(server->Port());

        // Four hops, relative locations resolved against the current address.
        Outcome outcome = Get(*client, base + "/hop/3");
        QVERIFY2(outcome.errors.isEmpty(), qPrintable(outcome.errors.join(QLatin1Char('|'))));
        QCOMPARE(outcome.body, QStringLiteral("end"));
        QCOMPARE(server->Requests(), 5);

        // Five redirects are followed; the sixth fails.
        outcome = Get(*client, base + "/hop/4");
        QCOMPARE(outcome.body, QStringLiteral("end"));
        outcome = Get(*client, base + "/hop/5");
        QCOMPARE(outcome.completions, 0);
        QCOMPARE(outcome.errors, QStringList{"Maximale Anzahl von Umleitungen (5) überschritten"});
        const int before = server->Requests();
        outcome = Get(*client, base + "/loop");
        QCOMPARE(outcome.errors, QStringList{"Maximale Anzahl von Umleitungen (5) überschritten"});
        QCOMPARE(server->Requests() - before, 6);

        // From https to http is not followed: the redirect is the answer.
        outcome = Get(*client, base + "/downgrade");
        QVERIFY2(outcome.errors.isEmpty(), qPrintable(outcome.errors.join(QLatin1Char('|'))));
        QCOMPARE(outcome.status, 302);
        QCOMPARE(plain.Requests(), 0);

        // 308 is final.
        outcome = Get(*client, base + "/permanent");
        QCOMPARE(outcome.status, 308);
    }

    void cookiesComeBack() {
        auto server = NewTlsServer(certificates->server.get());
        server->Server().Get("/set", [](const httplib::Request &, httplib::Response &response) {
            response.set_header("Set-Cookie", "session=abc; Path=/");
            response.set_content("", "text/plain");
        });
        server->Server().Get("/next", [](const httplib::Request &, httplib::Response &response) {
            response.set_content("", "text/plain");
        });
        server->Start();
        auto client = NewClient();
        const QString base = QStringLiteral("https://127.0.0.1:%1").arg(server->Port());
        Get(*client, base + "/set");
        Get(*client, base + "/next");
        const auto seen = server->Seen();
        QCOMPARE(seen.size(), std::size_t(2));
        QCOMPARE(HeaderOf(seen[1].headers, "Cookie"), QStringLiteral("session=abc"));

        // Another client, another run: its store starts empty.
        auto fresh = NewClient();
        Get(*fresh, base + "/next");
        QCOMPARE(server->Seen().size(), std::size_t(3));
        QCOMPARE(HeaderOf(server->Seen()[2].headers, "Cookie"), QString());
    }

    void bodyDecoding_data() {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("encoding");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error");
        const QByteArray umlauts = QString::fromUtf8("Grüße €").toUtf8();
        QTest::newRow("no charset") << QByteArray("application/json") << QByteArray() << umlauts
                                    << QString::fromUtf8("Grüße €") << QString();
        QTest::newRow("utf-8 any case") << QByteArray("text/plain; Charset=UTF-8") << QByteArray()
                                        << umlauts << QString::fromUtf8("Grüße €") << QString();
        QTest::newRow("latin-1") << QByteArray("text/plain; charset=ISO-8859-1") << QByteArray()
                                 << QByteArray("Gr\xFC\xDF"
                                               "e")
                                 << QString::fromUtf8("Grüße") << QString();
        QTest::newRow("quoted name")
            << QByteArray("text/plain;charset=\"windows-1252\"") << QByteArray()
            << QByteArray("\x80") << QString::fromUtf8("€") << QString();
        QTest::newRow("gzip") << QByteArray("application/json; charset=utf-8") << QByteArray("gzip")
                              << Gzip(umlauts) << QString::fromUtf8("Grüße €") << QString();
        QTest::newRow("gzip and latin-1")
            << QByteArray("text/plain; charset=iso-8859-1") << QByteArray("gzip") << Gzip("\xE4")
            << QString::fromUtf8("ä") << QString();
        QTest::newRow("other encoding untouched")
            << QByteArray("text/plain") << QByteArray("GZIP") << QByteArray("raw") << QString("raw")
            << QString();
        QTest::newRow("unknown charset")
            << QByteArray("text/plain; charset=klingon-42") << QByteArray() << QByteArray("x")
            << QString() << QString("Ungültiger Codierungsname");
        QTest::newRow("broken gzip")
            << QByteArray("text/plain") << QByteArray("gzip") << QByteArray("\x1f\x8b\x08xx")
            << QString() << QString("Fehler beim Lesen der Daten: ");
    }
    void bodyDecoding() {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, encoding);
        QFETCH(QByteArray, body);
        QFETCH(QString, text);
        QFETCH(QString, error);
        PlainServer server;
        server.Server().Get("/", [&](const httplib::Request &, httplib::Response &response) {
            if (!encoding.isEmpty())
                response.set_header("Content-Encoding", encoding.toStdString());
            response.set_content(body.toStdString(), contentType.toStdString());
        });
        server.Start();
        auto client = NewClient();
        const Outcome outcome =
            Get(*client, QStringLiteral("http://127.0.0.1:%1/").arg(server.Port()));
        QCOMPARE(outcome.completions, 1);
        if (error.isEmpty()) {
            QVERIFY2(outcome.errors.isEmpty(), qPrintable(outcome.errors.join(QLatin1Char('|'))));
            QCOMPARE(outcome.body, text);
        } else {
            // Raised inside the completion handler: one call of the error event.
            QCOMPARE(outcome.errors.size(), 1);
            QVERIFY2(outcome.errors[0].startsWith(error), qPrintable(outcome.errors[0]));
        }
    }

    // A body may have so many bytes, as received and as inflated; a larger one
    // ends the request as soon as it passes the limit, also when it would never
    // end. "endless" bodies run until the client hangs up (or far past any
    // limit here); SIZE is the plain size of the others.
    void bodyLimit_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<qint64>("limit"); // 0: the client's own
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("message"); // empty: the answer completes
        const qint64 mb = 1024 * 1024;
        const QString tooLarge =
            QStringLiteral("Fehler beim Lesen der Daten: (63) Die Antwort ist größer als 1 MB");
        QTest::newRow("declared length at the limit") << "length" << mb << mb << QString();
        QTest::newRow("declared length over the limit") << "length" << mb << mb + 1 << tooLarge;
        QTest::newRow("chunked body at the limit") << "chunked" << mb << mb << QString();
        QTest::newRow("chunked body over the limit") << "chunked" << mb << mb + 1 << tooLarge;
        QTest::newRow("gzip inflating to the limit") << "gzip" << mb << mb << QString();
        QTest::newRow("gzip inflating past the limit") << "gzip" << mb << mb + 1 << tooLarge;
        QTest::newRow("endless body") << "endless" << mb << qint64(0) << tooLarge;
        QTest::newRow("gzip bomb") << "endless gzip" << mb << qint64(0) << tooLarge;
        QTest::newRow("default: declared length over 64 MB")
            << "length" << qint64(0) << 64 * mb + 1
            << "Fehler beim Lesen der Daten: (63) Die Antwort ist größer als 64 MB";
        QTest::newRow("default: 5 MB pass") << "chunked" << qint64(0) << 5 * mb << QString();
    }
    void bodyLimit() {
        QFETCH(QString, script);
        QFETCH(qint64, limit);
        QFETCH(qint64, size);
        QFETCH(QString, message);
        const bool endless = script.startsWith(QLatin1String("endless"));
        const bool gzip = script.endsWith(QLatin1String("gzip"));
        std::atomic<bool> hungUp{false}, ended{false};
        ScriptedServer server([&](int socket, const std::string &, const ScriptedServer &) {
            // A client that stops reading must not hold this thread for ever.
            const timeval patience{10, 0};
            ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
            const bool chunked = script != QLatin1String("length");
            std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
            head += chunked ? "Transfer-Encoding: chunked\r\n"
                            : "Content-Length: " + std::to_string(size) + "\r\n";
            if (gzip)
                head += "Content-Encoding: gzip\r\n";
            GzipWriter writer;
            const auto send = [&](const QByteArray &bytes) {
                if (!chunked || bytes.isEmpty())
                    return ScriptedServer::Send(socket, bytes.toStdString());
                return ScriptedServer::Send(socket,
                                            QByteArray::number(bytes.size(), 16).toStdString() +
                                                "\r\n" + bytes.toStdString() + "\r\n");
            };
            bool open = ScriptedServer::Send(socket, head + "\r\n");
            // An endless body stops at 4 GiB plain: far past any limit, yet bounded.
            const qint64 plain = endless ? 4096 * 1024 * qint64(1024) : size;
            const QByteArray piece(64 * 1024, gzip ? '\0' : 'x');
            for (qint64 sent = 0; open && sent < plain; sent += piece.size()) {
                const QByteArray part =
                    piece.left(qsizetype(qMin<qint64>(piece.size(), plain - sent)));
                open = send(gzip ? writer.Add(part) : part);
            }
            if (open && gzip)
                open = send(writer.Finish());
            if (open && chunked)
                open = ScriptedServer::Send(socket, "0\r\n\r\n");
            hungUp = !open;
            ended = true;
        });
        auto client = NewClient();
        if (limit > 0)
            client->MaxBodySize = limit;
        const Outcome outcome =
            Get(*client, QStringLiteral("http://127.0.0.1:%1/").arg(server.Port()));
        if (message.isEmpty()) {
            QVERIFY2(outcome.errors.isEmpty(), qPrintable(outcome.errors.join(QLatin1Char('|'))));
            QCOMPARE(qint64(outcome.body.size()), size);
            return;
        }
        QCOMPARE(outcome.completions, 0);
        QCOMPARE(outcome.errors, QStringList{message});
        if (endless) {
            // The client hung up: it did not read on to the end and drop the rest.
            QTRY_VERIFY_WITH_TIMEOUT(ended, 15000);
            QVERIFY(hungUp);
        }
    }

    // An option that libcurl refuses ends the request before anything is
    // sent; the client stays ready for the next one.
    void refusedOptionEndsTheRequest() {
        PlainServer server;
        server.Server().Get("/", [](const httplib::Request &, httplib::Response &response) {
            response.set_content("ok", "text/plain");
        });
        server.Start();
        auto client = NewClient();
        client->UserAgent = QString(8 * 1000 * 1000 + 1, QLatin1Char('a')); // over libcurl's limit
        const QString url = QStringLiteral("http://127.0.0.1:%1/").arg(server.Port());
        Outcome outcome = Get(*client, url);
        QCOMPARE(outcome.errors, QStringList{"Fehler beim Öffnen der Anforderung: (43) Die "
                                             "Einstellung CURLOPT_USERAGENT wurde nicht "
                                             "angenommen"});
        QCOMPARE(server.Requests(), 0);
        client->UserAgent = QStringLiteral("Brenvik URI Client/1.0");
        outcome = Get(*client, url);
        QVERIFY2(outcome.errors.isEmpty(), qPrintable(outcome.errors.join(QLatin1Char('|'))));
        QCOMPARE(outcome.body, QStringLiteral("ok"));
    }

    void charsetOfContentType_data() {
        QTest::addColumn<QString>("contentType");
        QTest::addColumn<QString>("charset");
        QTest::newRow("none") << "application/json"
                              << "";
        QTest::newRow("plain") << "text/html; charset=ISO-8859-1"
                               << "ISO-8859-1";
        QTest::newRow("first wins") << "text/html; charset=a; charset=b"
                                    << "a";
        QTest::newRow("blanks and quotes") << "text/html;   CHARSET = 'koi8-r' "
                                           << "koi8-r";
        QTest::newRow("two equals signs") << "text/html; charset=a=b"
                                          << "";
        QTest::newRow("no value") << "text/html; charset"
                                  << "";
    }
    void charsetOfContentType() {
        QFETCH(QString, contentType);
        QFETCH(QString, charset);
        QCOMPARE(CharsetOfContentType(contentType), charset);
    }

    void completionErrorsReachTheErrorEventOnce() {
        PlainServer server;
        server.Server().Get("/", [](const httplib::Request &, httplib::Response &response) {
            response.set_content("{}", "application/json");
        });
        server.Start();
        auto client = NewClient();
        const QString url = QStringLiteral("http://127.0.0.1:%1/").arg(server.Port());
        Outcome outcome = Get(*client, url, [](const THttpResponse &) { throw EInvalidCast(); });
        QCOMPARE(outcome.completions, 1);
        QCOMPARE(outcome.errors, QStringList{"Ungültige Typumwandlung"});
        outcome =
            Get(*client, url, [](const THttpResponse &) { throw std::runtime_error("kaputt"); });
        QCOMPARE(outcome.errors, QStringList{"kaputt"});
    }

    void cancelEndsTheTransferAtOnce() {
        ScriptedServer server(
            [](int, const std::string &, const ScriptedServer &self) { Stall(self); });
        auto client = NewClient();
        THttpRequest request(client.get());
        int events = 0;
        client->OnRequestError = [&events](QObject *, const QString &) { ++events; };
        request.OnRequestCompleted = [&events](QObject *, const THttpResponse &) { ++events; };
        QTimer::singleShot(300, &request, [&request] { request.Cancel(); });
        QElapsedTimer clock;
        clock.start();
        request.Get(QStringLiteral("http://127.0.0.1:%1/").arg(server.Port()));
        QVERIFY2(clock.elapsed() < 5000, "the cancelled transfer went on");
        QCOMPARE(events, 0);
        QVERIFY(!request.Running());
    }

    void failureMessages_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("stage");
        QTest::addColumn<bool>("handshakeDone");
        QTest::addColumn<bool>("certificateSeen");
        QTest::addColumn<bool>("clientAsked");
        QTest::addColumn<QString>("message");
        const auto strerror = [](int code) {
            return QString::fromUtf8(curl_easy_strerror(CURLcode(code)));
        };
        const int connecting = int(TTransferStage::Connecting),
                  waiting = int(TTransferStage::WaitingForAnswer),
                  reading = int(TTransferStage::ReadingBody);
        QTest::newRow("host not resolved")
            << int(CURLE_COULDNT_RESOLVE_HOST) << connecting << true << false << false
            << "Fehler beim Senden der Daten: (6) Der Name des Servers konnte nicht aufgelöst "
               "werden (keine Netzverbindung oder unbekannter Name)";
        QTest::newRow("proxy name not resolved")
            << int(CURLE_COULDNT_RESOLVE_PROXY) << connecting << true << false << false
            << "Fehler beim Senden der Daten: (5) Der Name des Proxyservers konnte nicht "
               "aufgelöst werden";
        QTest::newRow("connect time-out")
            << int(CURLE_OPERATION_TIMEDOUT) << connecting << true << false << false
            << "Fehler beim Senden der Daten: (28) Der Verbindungsaufbau dauerte zu lange "
               "(Zeitüberschreitung)";
        QTest::newRow("answer time-out")
            << int(CURLE_OPERATION_TIMEDOUT) << waiting << true << false << false
            << "Fehler beim Empfangen der Daten: (28) Der Server hat nicht rechtzeitig "
               "geantwortet (Zeitüberschreitung)";
        QTest::newRow("send error")
            << int(CURLE_SEND_ERROR) << connecting << true << false << false
            << "Fehler beim Senden der Daten: (55) Die Verbindung wurde beim Senden unterbrochen";
        QTest::newRow("receive error in body")
            << int(CURLE_RECV_ERROR) << reading << true << false << false
            << "Fehler beim Lesen der Daten: (56) Die Verbindung wurde beim Empfangen "
               "unterbrochen";
        QTest::newRow("rare code: libcurl's text")
            << int(CURLE_TOO_MANY_REDIRECTS) << waiting << true << false << false
            << "Fehler beim Empfangen der Daten: (47) " + strerror(47);
        QTest::newRow("answer too large")
            << int(CURLE_FILESIZE_EXCEEDED) << waiting << true << false << false
            << "Fehler beim Lesen der Daten: (63) Die Antwort ist größer als 64 MB";
        QTest::newRow("handshake, no certificate")
            << int(CURLE_SSL_CONNECT_ERROR) << connecting << false << false << false
            << "Fehler beim Abrufen des Serverzertifikats";
        QTest::newRow("handshake after certificate")
            << int(CURLE_SSL_CONNECT_ERROR) << connecting << false << true << false
            << "Serverzertifikat nicht akzeptiert";
        QTest::newRow("verification failed")
            << int(CURLE_PEER_FAILED_VERIFICATION) << connecting << false << true << false
            << "Serverzertifikat nicht akzeptiert";
        QTest::newRow("client certificate wanted")
            << int(CURLE_RECV_ERROR) << waiting << true << true << true
            << "Nicht spezifiziertes Zertifikat vom Client";
        QTest::newRow("asked, but a time-out")
            << int(CURLE_OPERATION_TIMEDOUT) << waiting << true << true << true
            << "Fehler beim Empfangen der Daten: (28) Der Server hat nicht rechtzeitig "
               "geantwortet (Zeitüberschreitung)";
        QTest::newRow("bad headers")
            << int(CURLE_WEIRD_SERVER_REPLY) << waiting << true << false << false
            << "Fehler beim Abrufen der Header: (8) " + strerror(8);
    }
    void failureMessages() {
        QFETCH(int, code);
        QFETCH(int, stage);
        QFETCH(bool, handshakeDone);
        QFETCH(bool, certificateSeen);
        QFETCH(bool, clientAsked);
        QFETCH(QString, message);
        TTransferFailure failure;
        failure.code = code;
        failure.stage = TTransferStage(stage);
        failure.secureHandshakeDone = handshakeDone;
        failure.serverCertificateSeen = certificateSeen;
        failure.clientCertificateAsked = clientAsked;
        failure.url = QStringLiteral("https://127.0.0.1/");
        QCOMPARE(FailureMessage(failure), message);
    }

    // A refused connection to this computer means the local lookup service is
    // not running; the message names it and where it was looked for, never
    // the path (which holds the checked value) or user information.
    void refusedConnection_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("description");
        const QString local = QStringLiteral(
            "Der lokale Prüfdienst lekmora-service läuft nicht (keine Verbindung zu %1)");
        const QString remote =
            QStringLiteral("Keine Verbindung zum Server möglich (abgelehnt oder nicht erreichbar)");
        QTest::newRow("service address")
            << "http://127.0.0.1:47633/api/v2/pwnedpassword/geheim" << local.arg("127.0.0.1:47633");
        QTest::newRow("other loopback") << "http://127.8.9.10/x" << local.arg("127.8.9.10");
        QTest::newRow("IPv6 loopback") << "http://[::1]:47633/x" << local.arg("[::1]:47633");
        QTest::newRow("IPv6 loopback, long form")
            << "http://[0:0:0:0:0:0:0:1]:47633/x" << local.arg("[::1]:47633");
        QTest::newRow("localhost") << "http://LocalHost:47633/x" << local.arg("localhost:47633");
        QTest::newRow("user information")
            << "https://me:secret@127.0.0.1:1/x" << local.arg("127.0.0.1:1");
        QTest::newRow("documentation address") << "https://192.0.2.7/x" << remote;
        QTest::newRow("128.0.0.1") << "http://128.0.0.1/x" << remote;
        QTest::newRow("name starting with 127") << "http://127.0.0.1.example/x" << remote;
        QTest::newRow("name starting with localhost") << "http://localhost.example/x" << remote;
        QTest::newRow("five numbers") << "http://127.0.0.1.2/x" << remote;
    }
    void refusedConnection() {
        QFETCH(QString, url);
        QFETCH(QString, description);
        TTransferFailure failure;
        failure.code = CURLE_COULDNT_CONNECT;
        failure.url = url;
        QCOMPARE(FailureMessage(failure), "Fehler beim Senden der Daten: (7) " + description);
    }
};

int main(int argc, char *argv[]) {
    // The tests talk to 127.0.0.1 only, never through a proxy of the machine.
    TalkDirectly();
    QCoreApplication application(argc, argv);
    TestHttp test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_http.moc"
