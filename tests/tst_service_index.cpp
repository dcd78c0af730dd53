// The local lookup service while its index file is replaced as an
// administrator may do it: the real program as a child, with a client on
// 127.0.0.1 asking for a known password throughout; and the index slot
// in-process, step by step.
#include "LocalOnly.h"
#include "ServiceSupport.h"

#include "IndexSlot.h"
#include "RequestLog.h"
#include "hashindex/Digest.h"
#include "hashindex/HashIndex.h"

#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;
using namespace ServiceSupport;

namespace {

namespace fs = std::filesystem;

// The known password; the old index counts it 42 times, the new one 43.
constexpr const char *Known = "passwort1";

Passwords WithCount(std::uint64_t count) {
    Passwords passwords = KnownPasswords();
    for (auto &[password, seen] : passwords)
        if (password == Known)
            seen = count;
    return passwords;
}

std::string ReadBytes(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes `bytes` into the file's own inode from the start, a page at a time
// with a pause now and then, as a slow copy over it would.
void WriteInPlace(const fs::path &file, const std::string &bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    for (std::size_t at = 0; fd >= 0 && at < bytes.size(); at += 4096) {
        if (::pwrite(fd, bytes.data() + at, std::min<std::size_t>(4096, bytes.size() - at),
                     off_t(at)) <= 0)
            break;
        if (at % (1 << 20) == 0)
            std::this_thread::sleep_for(20ms);
    }
    ::close(fd);
}

// A copy of the index with one byte flipped inside the bucket of `password`
// (after its checksum): the file opens, and only its whole checksum or that
// bucket's tells.
void CopyWithFlippedByte(const fs::path &from, const fs::path &to, const std::string &password) {
    std::string bytes = ReadBytes(from);
    const std::uint32_t prefix = hashindex::PrefixOf(hashindex::Sha1Of(password));
    std::uint64_t bucket = 0;
    std::memcpy(&bucket, bytes.data() + 4096 + 8 * std::size_t(prefix), 8); // little-endian
    bytes[bucket + 6] = char(bytes[bucket + 6] ^ 0x10);
    std::ofstream(to, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), std::streamsize(bytes.size()));
}

// Dates the file an hour back, so that any write to it afterwards changes
// its time, however coarse the file system's clock.
void DateBack(const fs::path &file) {
    fs::last_write_time(file, fs::file_time_type::clock::now() - 1h);
}

// The interval at which the service and the watcher below look at their
// files: short, so that a test waits for looks, not for seconds.
constexpr auto LookInterval = 50ms;

int Occurrences(const QByteArray &text, const QByteArray &part) {
    int count = 0;
    for (qsizetype at = text.indexOf(part); at >= 0; at = text.indexOf(part, at + 1))
        ++count;
    return count;
}

// The real service as a child on a free port, answering from `index` alone
// and looking at it every LookInterval, its log in a file. Ended with
// SIGTERM; a crash shows in Ended().
class ServiceProcess {
public:
    ServiceProcess(const QString &index, const QString &logFile)
        : FPort(FreePort())
        , FLogFile(logFile) {
        FProcess.setStandardErrorFile(logFile);
        FProcess.start(QStringLiteral(LEKMORA_SERVICE_EXECUTABLE),
                       {"--port", QString::number(FPort), "--index", index, "--ntlm-index", "aus",
                        "--range-upstream", "aus", "--account-upstream",
                        "http://127.0.0.1:1/api/v3/", "--index-interval",
                        QString::number(std::chrono::duration<double>(LookInterval).count())});
    }
    ~ServiceProcess() {
        if (FProcess.state() != QProcess::NotRunning) {
            ::kill(pid_t(FProcess.processId()), SIGKILL);
            FProcess.waitForFinished(5000);
        }
    }

    bool Started() {
        if (!FProcess.waitForStarted(5000))
            return false;
        for (int i = 0; i < 100 && !CanConnect(FPort); ++i)
            std::this_thread::sleep_for(50ms);
        return CanConnect(FPort);
    }
    // Whether the child still runs (QProcess learns of its end only when asked).
    bool Running() { return !FProcess.waitForFinished(0) && FProcess.state() == QProcess::Running; }
    QByteArray Log() const {
        QFile file(FLogFile);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // The log's notes: all but the lines of single requests.
    QByteArray Notes() const {
        QByteArray notes;
        for (const QByteArray &line : Log().split('\n'))
            if (!line.contains(" endpoint="))
                notes += line + '\n';
        return notes;
    }
    // SIGTERM and the exit code; -1 for a crash or no end within 10 s.
    int Ended() {
        ::kill(pid_t(FProcess.processId()), SIGTERM);
        if (!FProcess.waitForFinished(10000) || FProcess.exitStatus() != QProcess::NormalExit)
            return -1;
        return FProcess.exitCode();
    }

    Reply Ask(const std::string &password) const {
        return Exchange(FPort, "GET /api/v2/pwnedpassword/" + password +
                                   " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(FPort) +
                                   "\r\nConnection: close\r\n\r\n");
    }
    // The count the service answers for the password, or the status text of
    // another answer.
    std::string CountOf(const std::string &password) const {
        const Reply reply = Ask(password);
        return reply.status == 200 ? reply.body : "status " + std::to_string(reply.status);
    }

private:
    int FPort;
    QString FLogFile;
    QProcess FProcess;
};

// A client on a thread of its own that asks the service for the known
// password until it goes (20 s, 5,000 requests at most), and counts what it
// got: the old count, the new one, 500 or 503, or anything else.
class Client {
public:
    explicit Client(const ServiceProcess &service)
        : FThread([this, &service] {
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            for (int i = 0; i < 5000 && !FStop && std::chrono::steady_clock::now() < deadline;
                 ++i) {
                const Reply reply = service.Ask(Known);
                if (reply.status == 200 && reply.body == "42") {
                    old++;
                } else if (reply.status == 200 && reply.body == "43") {
                    replaced++;
                } else if (reply.status == 500 || reply.status == 503) {
                    failed++;
                } else {
                    if (wrong == 0)
                        firstWrong = "status " + std::to_string(reply.status) + ": " + reply.body;
                    wrong++;
                }
            }
        }) {}
    ~Client() { Stop(); }
    void Stop() {
        FStop = true;
        if (FThread.joinable())
            FThread.join();
    }
    int Answers() const { return old + replaced + failed + wrong; }

    std::atomic<int> old{0}, replaced{0}, failed{0}, wrong{0};
    std::string firstWrong; // read after Stop()

private:
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

} // namespace

class TestServiceIndex : public QObject {
    Q_OBJECT

private:
    QTemporaryDir folder;
    fs::path oldIndex, newIndex;

    fs::path Path(const char *name) const { return fs::path(folder.filePath(name).toStdString()); }

private slots:
    void initTestCase() {
        TalkDirectly();
        QVERIFY(folder.isValid());
        oldIndex = Path("old.idx");
        newIndex = Path("new.idx");
        BuildIndex(oldIndex, WithCount(42));
        // Another range in front of the known one: the new file's buckets lie
        // elsewhere, so that its table read with the old bytes misleads.
        hashindex::Hash front{};
        front[0] = 0x10;
        BuildIndex(newIndex, WithCount(43), front);
    }

    // The file in use written over in place or cut short while a client
    // asks all the time: the service lives on, answers the old count, the
    // new one or 500/503 and nothing else, and answers the new count once
    // the new file is whole.
    void overwrittenInPlace_data() {
        QTest::addColumn<QString>("change");
        QTest::newRow("copied over (cp)") << "copy";
        QTest::newRow("written over, not cut first") << "write";
        QTest::newRow("cut short, later copied over") << "cut";
    }
    void overwrittenInPlace() {
        QFETCH(QString, change);
        const fs::path live = Path("pwned-sha1.idx");
        fs::copy_file(oldIndex, live, fs::copy_options::overwrite_existing);
        DateBack(live); // the change must not share the copy's time
        ServiceProcess service(QString::fromStdString(live.string()),
                               folder.filePath(QStringLiteral("service.log")));
        QVERIFY(service.Started());
        QCOMPARE(service.CountOf(Known), std::string("42"));

        Client client(service);
        QTRY_VERIFY_WITH_TIMEOUT(client.Answers() > 0, 10000);
        if (change == "copy") {
            fs::copy_file(newIndex, live, fs::copy_options::overwrite_existing);
        } else if (change == "write") {
            WriteInPlace(live, ReadBytes(newIndex));
        } else {
            fs::resize_file(live, fs::file_size(live) / 2);
            // The half file is looked at once it has stopped changing, and refused.
            QTRY_VERIFY_WITH_TIMEOUT(service.Log().contains(" nicht benutzt: "), 10000);
            QVERIFY(service.Running());
            QCOMPARE(service.CountOf(Known).substr(0, 7), std::string("status "));
            fs::copy_file(newIndex, live, fs::copy_options::overwrite_existing);
        }
        QTRY_COMPARE_WITH_TIMEOUT(service.CountOf(Known), std::string("43"), 10000);
        client.Stop();

        QVERIFY2(client.wrong == 0, client.firstWrong.c_str());
        QVERIFY(client.old > 0);
        QVERIFY(service.Running());
        QCOMPARE(service.CountOf("abc"), std::string("3")); // the new file answers as a whole
        QCOMPARE(service.Ended(), 0);
        const QByteArray notes = service.Notes();
        QVERIFY2(Occurrences(notes, "an Ort und Stelle überschrieben") == 1, notes.constData());
        QVERIFY2(Occurrences(notes, "Index geladen: ") == 2, notes.constData());
        const std::string prefix =
            hashindex::PrefixText(hashindex::PrefixOf(hashindex::Sha1Of(Known)));
        QVERIFY(!service.Log().contains(QByteArray::fromStdString(prefix)));
    }

    // A file with one flipped byte in a bucket, renamed over the one in use:
    // refused while the old index answers on, with one log line (however
    // many looks follow: watcherLooksEveryInterval); the good file renamed
    // over it afterwards is taken up.
    void damagedFileIsRefused() {
        const fs::path live = Path("pwned-sha1.idx");
        fs::copy_file(oldIndex, live, fs::copy_options::overwrite_existing);
        ServiceProcess service(QString::fromStdString(live.string()),
                               folder.filePath(QStringLiteral("damaged.log")));
        QVERIFY(service.Started());

        Client client(service);
        CopyWithFlippedByte(newIndex, Path("damaged.tmp"), "abc");
        fs::rename(Path("damaged.tmp"), live);
        QTRY_VERIFY_WITH_TIMEOUT(service.Log().contains("Prüfsumme falsch"), 10000);
        client.Stop();

        QVERIFY2(client.wrong == 0 && client.replaced == 0 && client.failed == 0,
                 client.firstWrong.c_str());
        QVERIFY(client.old > 0);
        QCOMPARE(service.CountOf("abc"), std::string("3"));
        QVERIFY2(Occurrences(service.Notes(), "Prüfsumme falsch") == 1,
                 service.Notes().constData());

        fs::copy_file(newIndex, Path("good.tmp"), fs::copy_options::overwrite_existing);
        fs::rename(Path("good.tmp"), live);
        QTRY_COMPARE_WITH_TIMEOUT(service.CountOf(Known), std::string("43"), 10000);
        QCOMPARE(service.Ended(), 0);
    }

    // The slot in-process, one look at a time: an index whose file is
    // written over in place is dropped at the next look at it; the file is
    // taken up when it has stayed the same for a look; a damaged file is
    // refused and logged once.
    void slotStepByStep() {
        const fs::path live = Path("slot.idx");
        fs::copy_file(oldIndex, live, fs::copy_options::overwrite_existing);
        const fs::path logFile = Path("slot.log");
        const int logFd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        QVERIFY(logFd >= 0);
        service::RequestLog log(logFd);
        const auto logged = [&] { return QByteArray::fromStdString(ReadBytes(logFile)); };
        const hashindex::Hash known = hashindex::Sha1Of(Known);
        const auto count = [&](const service::IndexSlot &slot) {
            const auto index = slot.Current();
            return index ? index->Lookup(known) : std::nullopt;
        };
        DateBack(live); // the copy over it must not share its time
        {
            service::IndexSlot slot(live, hashindex::HashKind::Sha1, log);
            QCOMPARE(count(slot), std::optional<std::uint64_t>(42));

            const auto inUse = slot.Current();
            fs::copy_file(newIndex, live, fs::copy_options::overwrite_existing);
            slot.CheckInPlace();
            QVERIFY(!slot.Current());
            QVERIFY_THROWS_EXCEPTION(hashindex::IndexError, inUse->Lookup(known));
            QCOMPARE(Occurrences(logged(), "an Ort und Stelle überschrieben"), 1);
            slot.Refresh(); // changed since the last look: still being written, maybe
            QVERIFY(!slot.Current());
            slot.Refresh();
            QCOMPARE(count(slot), std::optional<std::uint64_t>(43));

            CopyWithFlippedByte(oldIndex, Path("slot.tmp"), "abc");
            fs::rename(Path("slot.tmp"), live);
            for (int look = 0; look < 4; ++look)
                slot.Refresh();
            QCOMPARE(count(slot), std::optional<std::uint64_t>(43));
            QCOMPARE(Occurrences(logged(), "Prüfsumme falsch"), 1);
        }
        ::close(logFd);
    }

    // The watcher's own thread at a short interval: a file written over in
    // place is dropped at its folder's report and taken up once it has stayed
    // the same from one look to the next; a damaged file renamed over it is
    // refused with one log line however many looks follow.
    void watcherLooksEveryInterval() {
        const fs::path live = Path("watched.idx");
        fs::copy_file(oldIndex, live, fs::copy_options::overwrite_existing);
        DateBack(live);
        const fs::path logFile = Path("watched.log");
        const int logFd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        QVERIFY(logFd >= 0);
        const auto closeLog = qScopeGuard([logFd] { ::close(logFd); });
        service::RequestLog log(logFd);
        const auto logged = [&] { return QByteArray::fromStdString(ReadBytes(logFile)); };
        const hashindex::Hash known = hashindex::Sha1Of(Known);
        service::IndexSlot slot(live, hashindex::HashKind::Sha1, log);
        // An index whose file is being written over may throw before it is
        // dropped, as for a request (answered 500 then).
        const auto count = [&]() -> std::optional<std::uint64_t> {
            const auto index = slot.Current();
            try {
                return index ? index->Lookup(known) : std::nullopt;
            } catch (const hashindex::IndexError &) {
                return std::nullopt;
            }
        };
        QCOMPARE(count(), std::optional<std::uint64_t>(42));
        service::IndexWatcher watcher({&slot}, LookInterval);

        fs::copy_file(newIndex, live, fs::copy_options::overwrite_existing);
        QTRY_COMPARE_WITH_TIMEOUT(count(), std::optional<std::uint64_t>(43), 10000);
        QCOMPARE(Occurrences(logged(), "an Ort und Stelle überschrieben"), 1);

        CopyWithFlippedByte(oldIndex, Path("watched.tmp"), "abc");
        fs::rename(Path("watched.tmp"), live);
        QTRY_VERIFY_WITH_TIMEOUT(logged().contains("Prüfsumme falsch"), 10000);
        const std::uint64_t rounds = watcher.Rounds();
        QTRY_VERIFY_WITH_TIMEOUT(watcher.Rounds() >= rounds + 3, 10000);
        QCOMPARE(count(), std::optional<std::uint64_t>(43));
        QCOMPARE(Occurrences(logged(), "Prüfsumme falsch"), 1);
    }
};

QTEST_GUILESS_MAIN(TestServiceIndex)
#include "tst_service_index.moc"
