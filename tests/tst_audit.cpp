// The audit of a password manager's export: the header rows of five
// managers, CSV quoting and line breaks, look-ups in an index built here and
// at a range server run here on 127.0.0.1, the exit codes, which program
// runs it, and that no password (nor its digest) ever reaches standard
// output or error.

#include "Audit.h"
#include "CommandLine.h"
#include "ExportReader.h"
#include "LocalOnly.h"
#include "RunningServer.h"
#include "ScopedEnvironment.h"
#include "ToolError.h"
#include "hashindex/HashIndex.h"
#include "hashindex/IndexPath.h"
#include "http/Curl.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <map>
#include <set>
#include <unistd.h>

using namespace indextool;

namespace {

// The made-up passwords of every fixture export, listed or not. In each
// fixture, "Mail" and "Forum" share the first, "Router" has the second as its
// user name too, "Bücherladen" (shop.example) has the third (a comma and a
// quote), "Bank" has the fourth and a note over two lines, "Notiz" has none.
const QByteArrayList FixturePasswords = {"Sommer2019!", "letmein-77", "Pa,ss\"wort 7",
                                         "kx7#Lq9!vR2m"};
// The ones in the list, with their counts.
const std::map<QByteArray, std::uint64_t> Listed = {
    {"Sommer2019!", 5000}, {"letmein-77", 70}, {"Pa,ss\"wort 7", 3}};

hashindex::Hash Sha1(const QByteArray &password) {
    const QByteArray digest = QCryptographicHash::hash(password, QCryptographicHash::Sha1);
    hashindex::Hash hash{};
    std::copy(digest.begin(), digest.end(), hash.begin());
    return hash;
}

QByteArray HexOf(const QByteArray &password) {
    return QCryptographicHash::hash(password, QCryptographicHash::Sha1).toHex().toUpper();
}

QString Fixture(const QString &name) {
    return QFINDTESTDATA("data/exports/" + name);
}

// A SHA-1 index holding `listed`, written to `file`; compact with `keptBits`.
void BuildIndex(const QString &file, const std::map<QByteArray, std::uint64_t> &listed,
                unsigned keptBits = 0) {
    std::map<std::uint32_t, std::vector<hashindex::Entry>> ranges;
    for (const auto &[password, count] : listed) {
        const hashindex::Hash hash = Sha1(password);
        ranges[hashindex::PrefixOf(hash)].push_back({hash, count});
    }
    hashindex::IndexBuilder builder(file.toStdString(), hashindex::HashKind::Sha1, {"test", 1},
                                    keptBits);
    for (auto &[prefix, entries] : ranges) {
        std::sort(entries.begin(), entries.end(),
                  [](const auto &a, const auto &b) { return a.hash < b.hash; });
        builder.AddRange(prefix, entries);
    }
    builder.Commit();
}

struct Output {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs `command` in this process as the tool's command line does (a failure
// is printed and becomes its exit code), with standard output and error
// going to files and, when `input` is named, standard input read from it.
Output Captured(const std::function<int()> &command, const QString &input = {}) {
    QTemporaryDir files;
    const QByteArray outPath = files.filePath(QStringLiteral("out")).toLocal8Bit();
    const QByteArray errPath = files.filePath(QStringLiteral("err")).toLocal8Bit();
    const int out = ::open(outPath.constData(), O_WRONLY | O_CREAT, 0600);
    const int err = ::open(errPath.constData(), O_WRONLY | O_CREAT, 0600);
    const int in = input.isEmpty() ? -1 : ::open(input.toLocal8Bit().constData(), O_RDONLY);
    Output run;
    if (out < 0 || err < 0 || (!input.isEmpty() && in < 0))
        return run;
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved[] = {::dup(STDIN_FILENO), ::dup(STDOUT_FILENO), ::dup(STDERR_FILENO)};
    if (in >= 0)
        ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    try {
        run.exitCode = command();
    } catch (const ToolError &error) {
        std::fprintf(stderr, "lekmora-index: %s\n", error.what());
        run.exitCode = error.Code();
    } catch (const hashindex::IndexError &error) {
        std::fprintf(stderr, "lekmora-index: %s\n", error.what());
        run.exitCode = ExitInput;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd = 0; fd < 3; ++fd) {
        ::dup2(saved[fd], fd);
        ::close(saved[fd]);
    }
    for (const int fd : {in, out, err})
        if (fd >= 0)
            ::close(fd);
    QFile outFile(QString::fromLocal8Bit(outPath)), errFile(QString::fromLocal8Bit(errPath));
    if (outFile.open(QIODevice::ReadOnly))
        run.out = outFile.readAll();
    if (errFile.open(QIODevice::ReadOnly))
        run.err = errFile.readAll();
    return run;
}

Output Audit(const AuditOptions &options, const QString &input = {}) {
    return Captured([&] { return RunAudit(options); }, input);
}

// Fails the test when a fixture password, its digest (either case), the
// digest's suffix or its prefix shows in `text`.
void VerifyNoSecret(const QByteArray &text) {
    for (const QByteArray &password : FixturePasswords) {
        const QByteArray hex = HexOf(password);
        for (const QByteArray &secret :
             {password, hex, hex.toLower(), hex.mid(5), hex.mid(5).toLower(), hex.left(5)})
            QVERIFY2(!text.contains(secret), secret.constData());
    }
}

// The 503 text of the local service for a range when its index is compact
// (service/AnswerTexts.h), and the header that marks that answer as lasting.
const std::string CompactIndexText =
    "Der geladene Index ist kompakt und enthält keine ganzen Hashes, daher kann der Dienst "
    "keine Bereiche (/range/…) liefern; Passwörter prüft er damit wie gewohnt. Für Bereiche "
    "braucht er einen genauen Index (lekmora-index download oder build ohne --compact).\n";
constexpr const char *LastingHeader = "Lekmora-Unavailable";

// A range server as the public one answers: the listed hashes of a range,
// and with "Add-Padding: true" some lines of count 0 sorted in among them.
// The 503 modes answer as the local service does: with a compact index
// (marked lasting), at its limit of transfers (Retry-After), and a lasting
// one whose text names the range and holds a terminal command.
class RangeServer {
public:
    enum class Mode {
        Normal,
        NotFound,
        NoRangeList,
        UnavailableOnce,
        Unavailable,
        CompactIndex,
        LastingNamingRange,
        BusyOnce
    };

    explicit RangeServer(Mode mode)
        : FMode(mode) {
        FRunning.Server().Get(R"(/range/([0-9A-F]{5}))",
                              [this](const httplib::Request &request, httplib::Response &response) {
                                  Answer(request, response);
                              });
        FRunning.Start();
    }

    std::string Base() const {
        return "http://127.0.0.1:" + std::to_string(FRunning.Port()) + "/range/";
    }
    // How often each range was asked for, and whether every request asked for padding.
    std::map<std::string, int> Requests() {
        const std::lock_guard hold(FLock);
        return FRequests;
    }
    bool AllPadded() {
        const std::lock_guard hold(FLock);
        return FAllPadded;
    }

private:
    void Answer(const httplib::Request &request, httplib::Response &response) {
        const std::string prefix = request.matches[1].str();
        int seen = 0;
        {
            const std::lock_guard hold(FLock);
            seen = FRequests[prefix]++;
            FAllPadded = FAllPadded && request.get_header_value("Add-Padding") == "true";
        }
        if (FMode == Mode::NotFound || FMode == Mode::Unavailable ||
            (FMode == Mode::UnavailableOnce && seen == 0)) {
            response.status = FMode == Mode::NotFound ? 404 : 503;
            return;
        }
        if (FMode == Mode::CompactIndex || FMode == Mode::LastingNamingRange) {
            response.status = 503;
            response.set_header(LastingHeader, "compact-index");
            response.set_content(FMode == Mode::CompactIndex
                                     ? CompactIndexText
                                     : "Bereich " + prefix + " ist gesperrt.\x1B[2J\n",
                                 "text/plain; charset=utf-8");
            return;
        }
        if (FMode == Mode::BusyOnce && seen == 0) {
            response.status = 503;
            response.set_header("Retry-After", "1");
            response.set_content("Zu viele gleichzeitige Anfragen ins Netz; bitte später erneut "
                                 "versuchen.\n",
                                 "text/plain; charset=utf-8");
            return;
        }
        if (FMode == Mode::NoRangeList) {
            response.set_content("<html>Wartungsarbeiten</html>", "text/html");
            return;
        }
        std::vector<std::string> lines;
        for (const auto &[password, count] : Listed) {
            const QByteArray hex = HexOf(password);
            if (hex.left(5).toStdString() == prefix)
                lines.push_back(hex.mid(5).toStdString() + ":" + std::to_string(count));
        }
        if (request.get_header_value("Add-Padding") == "true") {
            for (const char digit : {'0', '7', 'F'})
                lines.push_back(std::string(35, digit) + ":0");
        }
        std::sort(lines.begin(), lines.end());
        std::string body;
        for (const std::string &line : lines)
            body += (body.empty() ? "" : "\r\n") + line;
        response.set_content(body, "text/plain");
    }

    Mode FMode;
    std::mutex FLock;
    std::map<std::string, int> FRequests;
    bool FAllPadded = true;
    PlainServer FRunning; // last: stopped before what its handler uses goes
};

struct ReadEntry {
    QString shown; // "title|address|user|password", the password "<zu lang>" when too long
    std::uint64_t line;
};

// Every entry of `csv` as the reader yields it, read `readSize` bytes at a time.
std::vector<ReadEntry> ReadAll(const QByteArray &csv, std::size_t readSize) {
    QTemporaryDir folder;
    QFile file(folder.filePath(QStringLiteral("export.csv")));
    if (!file.open(QIODevice::WriteOnly) || file.write(csv) != csv.size())
        return {};
    file.close();
    const int fd = ::open(file.fileName().toLocal8Bit().constData(), O_RDONLY);
    std::vector<ReadEntry> entries;
    try {
        ExportReader reader(fd, readSize);
        while (const ExportEntry *entry = reader.Next()) {
            const QString password =
                entry->passwordTooLong
                    ? QStringLiteral("<zu lang>")
                    : QString::fromUtf8(entry->password.data(), qsizetype(entry->password.size()));
            entries.push_back({QString::fromStdString(entry->title) + '|' +
                                   QString::fromStdString(entry->address) + '|' +
                                   QString::fromStdString(entry->user) + '|' + password,
                               entry->line});
        }
    } catch (const ToolError &error) {
        entries.push_back({QStringLiteral("Fehler: ") + error.what(), 0});
    }
    ::close(fd);
    return entries;
}

} // namespace

class AuditTest : public QObject {
    Q_OBJECT

    QTemporaryDir FFolder;
    QString FIndex;
    QString FCompactIndex;
    QString FOtherIndex;

private slots:
    void initTestCase() {
        TalkDirectly();
        QCOMPARE(http::GlobalInitOnce(), CURLE_OK);
        QVERIFY(FFolder.isValid());
        FIndex = FFolder.filePath(QStringLiteral("listed.idx"));
        BuildIndex(FIndex, Listed);
        FCompactIndex = FFolder.filePath(QStringLiteral("compact.idx"));
        BuildIndex(FCompactIndex, Listed, hashindex::KeptBitsDefault);
        FOtherIndex = FFolder.filePath(QStringLiteral("other.idx"));
        BuildIndex(FOtherIndex, {{"nicht-im-export", 9}});
    }

    // Each manager's export, checked against an exact and a compact index and
    // at a range server:
    // the same four entries found in the same order, the shared password
    // shown as such, a user name equal to the password hidden, and no
    // password anywhere in the output.
    void formats_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("source"); // "index", "compact index" or "range server"
        QTest::addColumn<bool>("standardInput");
        QTest::addColumn<QByteArray>("format");
        QTest::addColumn<QByteArray>("mailLine");
        const struct {
            const char *file;
            const char *format;
            const char *mailLine;
        } formats[] = {
            {"bitwarden.csv", "Bitwarden",
             "Mail – https://mail.example – Benutzer: anna@example.org"},
            {"keepassxc.csv", "KeePassXC",
             "Mail – https://mail.example – Benutzer: anna@example.org"},
            {"1password.csv", "1Password",
             "Mail – https://mail.example – Benutzer: anna@example.org"},
            {"chrome.csv", "Chrome/Edge",
             "mail.example – https://mail.example – Benutzer: anna@example.org"},
            {"firefox.csv", "Firefox", "https://mail.example – Benutzer: anna@example.org"},
        };
        for (const auto &format : formats) {
            for (const char *source : {"index", "compact index", "range server"})
                QTest::addRow("%s, %s", format.file, source)
                    << QString::fromLatin1(format.file) << QString::fromLatin1(source) << false
                    << QByteArray(format.format) << QByteArray(format.mailLine);
        }
        QTest::addRow("1password.csv, index, standard input")
            << QStringLiteral("1password.csv") << QStringLiteral("index") << true
            << QByteArray("1Password") << QByteArray(formats[2].mailLine);
    }

    void formats() {
        QFETCH(QString, file);
        QFETCH(QString, source);
        QFETCH(bool, standardInput);
        const bool ranges = source == QStringLiteral("range server");
        QFETCH(QByteArray, format);
        QFETCH(QByteArray, mailLine);
        std::optional<RangeServer> server;
        AuditOptions options;
        options.file = standardInput ? "-" : Fixture(file).toStdString();
        options.index =
            (source == QStringLiteral("compact index") ? FCompactIndex : FIndex).toStdString();
        if (ranges) {
            server.emplace(RangeServer::Mode::Normal);
            options.base = server->Base();
        }
        const Output run = Audit(options, standardInput ? Fixture(file) : QString());

        QCOMPARE(run.exitCode, int(ExitFound));
        VerifyNoSecret(run.out);
        VerifyNoSecret(run.err);
        QVERIFY2(run.out.contains("Export von " + format + ".\n"), run.out.constData());
        QVERIFY2(run.out.contains("\nGeprüft: 5, in der Liste: 4, leer: 1\n"), run.out.constData());
        // Most often seen first; the two entries of the shared password together, in file order.
        const QByteArray order[] = {"5.000-mal, gleiches Passwort bei 2 Einträgen:\n",
                                    "      " + mailLine + "\n",
                                    "forum.example",
                                    "70-mal:\n",
                                    "router.example",
                                    "Benutzer: (enthält das Passwort)\n",
                                    "3-mal:\n",
                                    "shop.example"};
        qsizetype at = 0;
        for (const QByteArray &part : order) {
            const qsizetype next = run.out.indexOf(part, at);
            QVERIFY2(next >= 0, (part + " fehlt oder steht falsch in:\n" + run.out).constData());
            at = next + part.size();
        }
        for (const char *absent : {"bank.example", "notiz.example", "Geheimnis"})
            QVERIFY2(!run.out.contains(absent), absent);
        QVERIFY(run.out.contains("Exportdatei enthält alle Passwörter im Klartext"));
        if (ranges) {
            // One request for each range of the four passwords, each asking for padding.
            std::set<std::string> prefixes;
            for (const QByteArray &password : FixturePasswords)
                prefixes.insert(HexOf(password).left(5).toStdString());
            const auto requests = server->Requests();
            QCOMPARE(requests.size(), prefixes.size());
            for (const auto &[prefix, count] : requests) {
                QVERIFY(prefixes.count(prefix) == 1);
                QCOMPARE(count, 1);
            }
            QVERIFY(server->AllPadded());
        }
    }

    // The reader alone, one byte at a time and in larger reads: quoting,
    // line ends, byte order mark, column order and the limits of a field.
    void records_data() {
        QTest::addColumn<QByteArray>("csv");
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QList<int>>("lines");
        const QByteArray header = "name,url,username,password\n";
        QTest::newRow("quoted comma, doubled quotes, line breaks in a quoted field")
            << header + "\"a,b\",\"say \"\"hi\"\"\",\"two\r\nlines\",\"p,\"\"w\n\"\nnext,u,n,p\n"
            << QStringList{"a,b|say \"hi\"|two\r\nlines|p,\"w\n", "next|u|n|p"} << QList<int>{2, 5};
        QTest::newRow("CRLF and LF, no line break at the end")
            << QByteArray("name,url,username,password\r\nt,u,n,p1\r\nt2,u2,n2,p2\nt3,u3,n3,p3")
            << QStringList{"t|u|n|p1", "t2|u2|n2|p2", "t3|u3|n3|p3"} << QList<int>{2, 3, 4};
        QTest::newRow("byte order mark, blank lines")
            << "\xEF\xBB\xBF\r\n" + header + "\nt,u,n,p\r\n\r\n\nt2,u2,n2,p2\n"
            << QStringList{"t|u|n|p", "t2|u2|n2|p2"} << QList<int>{4, 7};
        QTest::newRow("columns in another order and case, blanks, extra and missing fields")
            << QByteArray(
                   "Password, URL ,extra,USERNAME,Name\npw,addr,x,user,title,more\npw2,addr2\n")
            << QStringList{"title|addr|user|pw", "|addr2||pw2"} << QList<int>{2, 3};
        QTest::newRow("text after a closing quote, a quote inside an unquoted field")
            << header + "\"ab\"c,u\"v,n,\"p\"\r\n"
            << QStringList{"abc|u\"v|n|p"} << QList<int>{2};
        QTest::newRow("an empty password, a quoted empty password")
            << header + "t,u,n,\nt2,u2,n2,\"\"\n"
            << QStringList{"t|u|n|", "t2|u2|n2|"} << QList<int>{2, 3};
        QTest::newRow("a password at the limit and one over it")
            << header + "t,u,n," + QByteArray(4096, 'p') + "\nt2,u2,n2," + QByteArray(4097, 'q') +
                   "\nt3,u3,n3,p3\n"
            << QStringList{"t|u|n|" + QString(4096, 'p'), "t2|u2|n2|<zu lang>", "t3|u3|n3|p3"}
            << QList<int>{2, 3, 4};
        QTest::newRow("a long note passes, a long title is cut at a character")
            << "name,url,username,password,note\nt,u,n,p,\"" + QByteArray(1 << 20, 'x') + "\"\nx" +
                   QString(300, QChar(0xE4)).toUtf8() + ",u2,n2,p2,\n"
            << QStringList{"t|u|n|p", "x" + QString(255, QChar(0xE4)) + "…|u2|n2|p2"}
            << QList<int>{2, 3};
        QTest::newRow("Bitwarden items that are no logins")
            << QByteArray("folder,type,name,notes,login_uri,login_username,login_password\n"
                          ",note,Notiz,geheim,,,\n,card,Karte,,,,\n,login,t,,u,n,p\n,,t2,,u2,n2,\n")
            << QStringList{"t|u|n|p", "t2|u2|n2|"} << QList<int>{4, 5};
        QTest::newRow("cut off inside quotes")
            << header + "t,u,n,\"p\nmore"
            << QStringList{"Fehler: Die Exportdatei endet in einem Feld in Anführungszeichen, das "
                           "in Zeile 2 beginnt: sie ist wohl unvollständig."}
            << QList<int>{0};
    }

    void records() {
        QFETCH(QByteArray, csv);
        QFETCH(QStringList, entries);
        QFETCH(QList<int>, lines);
        for (const std::size_t readSize : {std::size_t(1), std::size_t(4096)}) {
            const std::vector<ReadEntry> read = ReadAll(csv, readSize);
            QStringList shown;
            QList<int> at;
            for (const ReadEntry &entry : read) {
                shown << entry.shown;
                at << int(entry.line);
            }
            QCOMPARE(shown, entries);
            QCOMPARE(at, lines);
        }
    }

    // Inputs refused before anything is looked up: the message says why,
    // names the columns of every format for an unknown header, and never
    // repeats what the file holds (here a list of passwords).
    void refused_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QByteArrayList>("messages");
        const QByteArrayList columns = {
            "Bitwarden: name, login_uri, login_username, login_password",
            "KeePassXC: Group, Title, Username, Password, URL",
            "1Password: Title, Url, Username, Password",
            "Chrome/Edge: name, url, username, password",
            "Firefox: url, username, password, httpRealm, formActionOrigin"};
        QFile passwords(Fixture(QStringLiteral("unknown.csv")));
        QVERIFY(passwords.open(QIODevice::ReadOnly));
        QTest::newRow("a list of passwords") << passwords.readAll() << columns;
        QTest::newRow("UTF-16") << QByteArray("\xFF\xFEn\0a\0m\0e\0", 10) << columns;
        QTest::newRow("a byte order mark cut short")
            << QByteArray("\xEF\xBBname,url,username,password\n") << columns;
        QTest::newRow("empty") << QByteArray() << QByteArrayList{"Die Exportdatei ist leer."};
        QTest::newRow("only a byte order mark and a blank line")
            << QByteArray("\xEF\xBB\xBF\n") << QByteArrayList{"Die Exportdatei ist leer."};
    }

    void refused() {
        QFETCH(QByteArray, content);
        QFETCH(QByteArrayList, messages);
        QFile file(FFolder.filePath(QStringLiteral("refused.csv")));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(content), content.size());
        file.close();
        AuditOptions options;
        options.file = file.fileName().toStdString();
        options.index = FIndex.toStdString();
        const Output run = Audit(options);
        QCOMPARE(run.exitCode, int(ExitInput));
        QCOMPARE(run.out, QByteArray());
        for (const QByteArray &message : messages)
            QVERIFY2(run.err.contains(message), run.err.constData());
        VerifyNoSecret(run.err);
    }

    // A shown field cannot steer the terminal: control characters, also the
    // C1 ones of UTF-8 that a terminal may take for commands, become blanks.
    void terminalControls_data() {
        QTest::addColumn<QByteArray>("title");
        QTest::addColumn<QByteArray>("shown");
        QTest::newRow("escape sequences") << QByteArray("A\x1B]0;x\x07"
                                                        "B\x1B[2J\x7F")
                                          << QByteArray("A ]0;x B [2J ");
        QTest::newRow("C1 controls") << QByteArray("A\xC2\x9B"
                                                   "31mB\xC2\x85\xC2\xA0")
                                     << QByteArray("A  31mB  \xC2\xA0");
    }

    void terminalControls() {
        QFETCH(QByteArray, title);
        QFETCH(QByteArray, shown);
        QFile file(FFolder.filePath(QStringLiteral("controls.csv")));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("name,url,username,password\n\"" + title + "\",u,n,Sommer2019!\n");
        file.close();
        AuditOptions options;
        options.file = file.fileName().toStdString();
        options.index = FIndex.toStdString();
        const Output run = Audit(options);
        QCOMPARE(run.exitCode, int(ExitFound));
        QVERIFY2(run.out.contains("      " + shown + " – u – Benutzer: n\n"), run.out.constData());
    }

    // What the audit ends with when the source has nothing, is missing or fails.
    void sources_data() {
        QTest::addColumn<QString>("source"); // an index file, or a range server's mode
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("nothing found") << QStringLiteral("other.idx") << int(ExitOk)
                                       << QByteArray("Keines der Passwörter steht in der Liste.\n\n"
                                                     "Geprüft: 5, in der Liste: 0, leer: 1\n");
        QTest::newRow("no index") << QStringLiteral("missing.idx") << int(ExitInput)
                                  << QByteArray("--base http://127.0.0.1:47633/range/ (der lokale "
                                                "Dienst) oder --base "
                                                "https://api.pwnedpasswords.com/range/.");
        QTest::newRow("not an index") << QStringLiteral("export") << int(ExitInput) << QByteArray();
        QTest::newRow("base not http")
            << QStringLiteral("ftp") << int(ExitUsage) << QByteArray("http:// oder https://");
        QTest::newRow("range not found")
            << QStringLiteral("404") << int(ExitNetwork)
            << QByteArray("Eine Bereichsabfrage schlug fehl (HTTP 404).");
        QTest::newRow("no range list")
            << QStringLiteral("html") << int(ExitNetwork) << QByteArray("keine Bereichsliste");
        QTest::newRow("unavailable, then an answer")
            << QStringLiteral("503") << int(ExitFound)
            << QByteArray("Geprüft: 5, in der Liste: 4, leer: 1\n");
        QTest::newRow("unavailable at every try")
            << QStringLiteral("503 always") << int(ExitNetwork)
            << QByteArray("Eine Bereichsabfrage schlug fehl (HTTP 503).");
    }

    void sources() {
        QFETCH(QString, source);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, message);
        AuditOptions options;
        options.file = Fixture(QStringLiteral("chrome.csv")).toStdString();
        const std::map<QString, RangeServer::Mode> modes = {
            {QStringLiteral("404"), RangeServer::Mode::NotFound},
            {QStringLiteral("html"), RangeServer::Mode::NoRangeList},
            {QStringLiteral("503"), RangeServer::Mode::UnavailableOnce},
            {QStringLiteral("503 always"), RangeServer::Mode::Unavailable}};
        std::optional<RangeServer> server;
        if (modes.count(source)) {
            server.emplace(modes.at(source));
            options.base = server->Base();
        } else if (source == QStringLiteral("ftp")) {
            options.base = "ftp://127.0.0.1/range/";
        } else if (source == QStringLiteral("export")) {
            options.index = options.file;
        } else {
            options.index = FFolder.filePath(source).toStdString();
        }
        const Output run = Audit(options);
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY2((run.out + run.err).contains(message), (run.out + run.err).constData());
        VerifyNoSecret(run.out);
        VerifyNoSecret(run.err);
        if (source == QStringLiteral("503")) {
            for (const auto &[prefix, count] : server->Requests())
                QCOMPARE(count, 2);
        }
        if (source == QStringLiteral("503 always")) {
            // The audit ends when the first range has had all its tries.
            int most = 0;
            for (const auto &[prefix, count] : server->Requests())
                most = std::max(most, count);
            QCOMPARE(most, options.tries);
        }
    }

    // A 503 of the range base. The one the local service marks as lasting
    // (its index is compact and holds no ranges) ends the audit at its first
    // answer, one look-up at a time here, with the service's text made safe to
    // show and the way on; one of a busy moment with Retry-After is tried again.
    void unavailable_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArrayList>("shown"); // parts of the output
        QTest::addColumn<int>("requests");         // in all
        const QByteArray wayOn = "Prüfen Sie den Export stattdessen ohne Bereichsabfragen gegen "
                                 "die Indexdatei des Dienstes, das geht auch mit einem kompakten "
                                 "Index: lekmora-index audit EXPORT -i INDEX.";
        QTest::newRow("compact index at the service")
            << int(RangeServer::Mode::CompactIndex) << int(ExitNetwork)
            << QByteArrayList{"lekmora-index: Der Server liefert keine Bereiche, auch nicht bei "
                              "einem neuen Versuch (HTTP 503). Er meldet: „" +
                              QByteArray::fromStdString(CompactIndexText).trimmed() + "“ " + wayOn +
                              "\n"}
            << 1;
        QTest::newRow("lasting, its text naming the range")
            << int(RangeServer::Mode::LastingNamingRange) << int(ExitNetwork)
            << QByteArrayList{"Er meldet: „Bereich … ist gesperrt. [2J“ ", wayOn} << 1;
        QTest::newRow("busy, with Retry-After")
            << int(RangeServer::Mode::BusyOnce) << int(ExitFound)
            << QByteArrayList{"Geprüft: 5, in der Liste: 4, leer: 1\n"} << 8;
    }

    void unavailable() {
        QFETCH(int, mode);
        QFETCH(int, exitCode);
        QFETCH(QByteArrayList, shown);
        QFETCH(int, requests);
        RangeServer server{RangeServer::Mode(mode)};
        AuditOptions options;
        options.file = Fixture(QStringLiteral("chrome.csv")).toStdString();
        options.base = server.Base();
        options.parallel = 1;
        const Output run = Audit(options);
        QCOMPARE(run.exitCode, exitCode);
        for (const QByteArray &part : shown)
            QVERIFY2((run.out + run.err).contains(part), (run.out + run.err).constData());
        VerifyNoSecret(run.out);
        VerifyNoSecret(run.err);
        QVERIFY(!run.err.contains('\x1B'));
        int asked = 0;
        for (const auto &[prefix, count] : server.Requests()) {
            QVERIFY(count <= 2);
            asked += count;
        }
        QCOMPARE(asked, requests);
    }

    // An audit against an index, named or the default one, runs in
    // lekmora-index itself (which has no libcurl); only one by range
    // look-ups needs the network program.
    void program_data() {
        QTest::addColumn<QStringList>("arguments"); // EXPORT and INDEX are filled in
        QTest::addColumn<bool>("network");
        QTest::newRow("an index") << QStringList{"audit", "EXPORT", "-i", "INDEX"} << false;
        QTest::newRow("the default index") << QStringList{"audit", "EXPORT"} << false;
        QTest::newRow("a range base")
            << QStringList{"audit", "EXPORT", "--base", "http://127.0.0.1:9/range/"} << true;
    }

    void program() {
        QFETCH(QStringList, arguments);
        QFETCH(bool, network);
        QTemporaryDir dataHome;
        const QString folder = dataHome.filePath(QStringLiteral("brenvik-lekmora"));
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QFile::copy(
            FIndex, folder + QLatin1Char('/') +
                        QString::fromLatin1(hashindex::IndexFileName(hashindex::HashKind::Sha1))));
        ScopedEnvironment environment;
        environment.Set("XDG_DATA_HOME", dataHome.path().toLocal8Bit());
        std::vector<std::string> line;
        for (QString argument : arguments)
            line.push_back(
                argument.replace(QStringLiteral("EXPORT"), Fixture(QStringLiteral("chrome.csv")))
                    .replace(QStringLiteral("INDEX"), FIndex)
                    .toStdString());
        const ParseResult parsed = ParseCommandLine(line);
        QVERIFY(parsed.invocation);
        QCOMPARE(NeedsNetwork(*parsed.invocation), network);
        if (network)
            return;
        const Output run = Captured([&] { return RunOffline(*parsed.invocation); });
        QCOMPARE(run.exitCode, int(ExitFound));
        QVERIFY2(run.out.contains("\nGeprüft: 5, in der Liste: 4, leer: 1\n"), run.out.constData());
    }
};

QTEST_APPLESS_MAIN(AuditTest)
#include "tst_audit.moc"
