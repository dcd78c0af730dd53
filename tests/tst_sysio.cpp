// The system layer on its own: a temporary file takes the target's place
// only on commit, every failure names its step, and reads and mappings tell
// a short or odd file from a failed call.

#include "sysio/Fd.h"
#include "sysio/Mapping.h"
#include "sysio/TempFile.h"
#include "sysio/WindowReader.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

using sysio::TempFile;
using Step = TempFile::Step;

namespace {

std::string ReadFile(const std::filesystem::path &file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::filesystem::path &file, const std::string &text) {
    std::ofstream(file, std::ios::binary) << text;
}

// What a failing TempFile reported before it threw.
struct Reported {
    std::optional<Step> step;
    int error = 0;
};

struct Failed {};

using Reads = QList<QPair<int, int>>; // offset and length, one after another

TempFile::Failure Recorder(Reported &reported) {
    return [&reported](Step step, int error) {
        reported = {step, error};
        throw Failed{};
    };
}

// The flags of this process's descriptor of `file` (-1: none is open).
int DescriptorFlagsOf(const std::filesystem::path &file) {
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code unreadable;
        if (std::filesystem::read_symlink(entry.path(), unreadable) == file)
            return ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
    }
    return -1;
}

// The disposition of SIGBUS before the mapping's handler, for the test of a
// fault outside every guard: it jumps back to the test while one is awaited
// and otherwise hands the fault to the disposition before it (Qt Test's).
struct AwaitedFault {
    static inline struct sigaction before {};
    static inline sigjmp_buf back;
    static inline volatile std::sig_atomic_t awaited = 0;

    static void Install() {
        struct sigaction action {};
        action.sa_sigaction = &OnFault;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &before);
    }
    static void OnFault(int signal, siginfo_t *info, void *context) {
        if (awaited != 0) {
            awaited = 0;
            siglongjmp(back, 1);
        }
        if ((before.sa_flags & SA_SIGINFO) != 0 && before.sa_sigaction)
            before.sa_sigaction(signal, info, context);
        ::sigaction(signal, &before, nullptr);
    }
};

std::size_t EntriesIn(const std::filesystem::path &folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(folder))
        ++count;
    return count;
}

} // namespace

class TestSysio : public QObject {
    Q_OBJECT

private slots:
    // Before any mapping is opened, so that the mapping's handler passes the
    // faults that are not its own on to this one.
    void initTestCase() { AwaitedFault::Install(); }

    void tempFileTakesThePlaceOnlyOnCommit_data() {
        QTest::addColumn<bool>("unique");
        QTest::newRow("unique name, durable") << true;
        QTest::newRow("fixed name, not synced") << false;
    }
    void tempFileTakesThePlaceOnlyOnCommit() {
        QFETCH(bool, unique);
        QTemporaryDir dir;
        const std::filesystem::path folder = dir.path().toStdString();
        const std::filesystem::path target = folder / "file";
        sysio::TempFileOptions options;
        if (!unique) {
            options.temporary = folder / ".file.tmp";
            options.durable = false;
        }
        WriteFile(target, "old");
        Reported reported;
        {
            TempFile file(target, Recorder(reported), options);
            file.Append("new", 3);
            QVERIFY(std::filesystem::exists(file.Path()));
            // A program another thread starts does not inherit it.
            const int flags = DescriptorFlagsOf(file.Path());
            QVERIFY(flags >= 0);
            QVERIFY((flags & FD_CLOEXEC) != 0);
            QCOMPARE(ReadFile(target), std::string("old"));
        } // not committed: the temporary goes, the old file stays
        QCOMPARE(ReadFile(target), std::string("old"));
        QCOMPARE(EntriesIn(folder), std::size_t(1));

        {
            TempFile file(target, Recorder(reported), options);
            file.Skip(2);
            file.Append("w", 1);
            file.WriteAt(0, "ne", 2);
            QCOMPARE(file.Position(), std::uint64_t(3));
            file.Commit();
        }
        QCOMPARE(ReadFile(target), std::string("new"));
        QCOMPARE(EntriesIn(folder), std::size_t(1));
        QVERIFY(!reported.step);
        struct stat info {};
        QCOMPARE(::stat(target.c_str(), &info), 0);
        if (unique) // mkstemp makes 0600; the committed file is readable by all
            QCOMPARE(info.st_mode & 0777, mode_t(0644));
    }

    void tempFileNamesTheFailedStep_data() {
        QTest::addColumn<bool>("unique");
        QTest::addColumn<QString>("where");
        QTest::addColumn<int>("step");
        QTest::newRow("target is a folder") << true << "folder" << int(Step::TargetIsFolder);
        QTest::newRow("no such folder") << true << "missing" << int(Step::Create);
        QTest::newRow("fixed name, no such folder") << false << "missing" << int(Step::Create);
        QTest::newRow("fixed name, rename over a folder") << false << "folder" << int(Step::Rename);
    }
    void tempFileNamesTheFailedStep() {
        QFETCH(bool, unique);
        QFETCH(QString, where);
        QFETCH(int, step);
        QTemporaryDir dir;
        const std::filesystem::path folder = dir.path().toStdString();
        std::filesystem::path target = folder / "missing" / "file";
        if (where == "folder") {
            target = folder / "file";
            std::filesystem::create_directories(target / "inside");
        }
        sysio::TempFileOptions options;
        if (!unique)
            options.temporary = target.parent_path() / ".file.tmp";
        Reported reported;
        try {
            TempFile file(target, Recorder(reported), options);
            file.Append("x", 1);
            file.Commit();
            QFAIL("no failure reported");
        } catch (const Failed &) {
        }
        QVERIFY(reported.step);
        QCOMPARE(int(*reported.step), step);
        QVERIFY(reported.error != 0);
        // Nothing is left beside the target, and the folder in its way is untouched.
        if (where == "folder") {
            QCOMPARE(EntriesIn(folder), std::size_t(1));
            QVERIFY(std::filesystem::is_directory(target / "inside"));
        }
    }

    // A caller whose failure handler returns still gets an exception.
    void tempFileThrowsWhenTheHandlerReturns() {
        QTemporaryDir dir;
        const std::filesystem::path target =
            std::filesystem::path(dir.path().toStdString()) / "missing" / "file";
        QVERIFY_THROWS_EXCEPTION(std::system_error, TempFile(target, [](Step, int) {}));
    }

    void readTellsAShortFileFromAFailedRead() {
        QTemporaryDir dir;
        const std::filesystem::path file = std::filesystem::path(dir.path().toStdString()) / "f";
        WriteFile(file, "abcdef");
        const sysio::Fd fd = sysio::Fd::Open(file, O_RDONLY);
        QVERIFY(fd.Valid());
        char bytes[4] = {};
        QVERIFY(fd.ReadAllAt(bytes, 4, 2));
        QCOMPARE(std::string(bytes, 4), std::string("cdef"));
        errno = EIO;
        QVERIFY(!fd.ReadAllAt(bytes, 4, 4));
        QCOMPARE(errno, 0); // the file ends: no system error
        const sysio::Fd writeOnly = sysio::Fd::Open(file, O_WRONLY);
        QVERIFY(!writeOnly.ReadAllAt(bytes, 1, 0));
        QCOMPARE(errno, EBADF);
    }

    void windowReaderReadsAnyPart_data() {
        QTest::addColumn<Reads>("reads");
        QTest::newRow("in order") << Reads{{0, 100}, {100, 900}, {1000, 3000}, {4000, 5000}};
        QTest::newRow("backwards") << Reads{{9000, 1000}, {7000, 50}, {4100, 10}, {5, 1}, {0, 10}};
        QTest::newRow("a little back, as records read out of order")
            << Reads{{6000, 10}, {5800, 10}, {6100, 10}, {5990, 20}};
        QTest::newRow("larger than the window, then small again")
            << Reads{{10, 9000}, {20, 30}, {8990, 20}, {9500, 10}};
        QTest::newRow("across the window's end") << Reads{{0, 10}, {4090, 20}, {8190, 20}};
        QTest::newRow("up to the file's end, and empty at it") << Reads{{9999, 1}, {10000, 0}};
        QTest::newRow("past the file's end") << Reads{{9990, 20}};
        QTest::newRow("beyond the file's end, then back") << Reads{{20000, 1}, {0, 1}};
    }

    // Every part comes back as the file holds it, wherever the window was,
    // and a part the file does not hold whole is a short file (errno 0).
    void windowReaderReadsAnyPart() {
        QFETCH(Reads, reads);
        QTemporaryDir dir;
        const std::filesystem::path file = std::filesystem::path(dir.path().toStdString()) / "f";
        std::string bytes(10000, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = char(i * 7 + i / 251);
        WriteFile(file, bytes);
        const sysio::Fd fd = sysio::Fd::Open(file, O_RDONLY);
        QVERIFY(fd.Valid());
        sysio::WindowReader reader(fd, 1000);
        for (const auto &[offset, length] : reads) {
            std::span<const std::uint8_t> part;
            errno = EIO;
            const bool inside = std::size_t(offset + length) <= bytes.size();
            QCOMPARE(reader.Read(std::uint64_t(offset), std::size_t(length), part), inside);
            if (!inside) {
                QCOMPARE(errno, 0);
                continue;
            }
            QCOMPARE(part.size(), std::size_t(length));
            QCOMPARE(std::string(reinterpret_cast<const char *>(part.data()), part.size()),
                     bytes.substr(std::size_t(offset), std::size_t(length)));
        }
    }

    // A file written in place after a read shows its new bytes once the
    // reader forgets, and bytes appended after a read are read too.
    void windowReaderSeesWhatChanged() {
        QTemporaryDir dir;
        const std::filesystem::path file = std::filesystem::path(dir.path().toStdString()) / "f";
        WriteFile(file, "abcdef");
        const sysio::Fd fd = sysio::Fd::Open(file, O_RDWR);
        sysio::WindowReader reader(fd, 1000);
        std::span<const std::uint8_t> part;
        QVERIFY(reader.Read(2, 2, part));
        QVERIFY(fd.WriteAllAt("gh", 2, 6));
        QVERIFY(reader.Read(4, 4, part)); // reaches past what was read: read anew
        QCOMPARE(std::string(reinterpret_cast<const char *>(part.data()), 4), std::string("efgh"));
        QVERIFY(fd.WriteAllAt("Z", 1, 4));
        reader.Forget();
        QVERIFY(reader.Read(3, 3, part));
        QCOMPARE(std::string(reinterpret_cast<const char *>(part.data()), 3), std::string("dZf"));
    }

    void mappingOpenSaysWhatFailed() {
        QTemporaryDir dir;
        const std::filesystem::path folder = dir.path().toStdString();
        using Failure = sysio::Mapping::Failure;
        Failure failure = Failure::None;
        QVERIFY(!sysio::Mapping::Open(folder / "missing", failure).Data());
        QCOMPARE(failure, Failure::Open);
        QCOMPARE(errno, ENOENT);
        sysio::Mapping::Open(folder, failure);
        QCOMPARE(failure, Failure::NotRegular);
        WriteFile(folder / "empty", "");
        QCOMPARE(sysio::Mapping::Open(folder / "empty", failure).Size(), std::uint64_t(0));
        QCOMPARE(failure, Failure::None);
        WriteFile(folder / "full", "bytes");
        const sysio::Mapping mapping = sysio::Mapping::Open(folder / "full", failure);
        QCOMPARE(failure, Failure::None);
        QCOMPARE(std::string(reinterpret_cast<const char *>(mapping.Data()), 5),
                 std::string("bytes"));
        std::uint8_t tail[2] = {};
        QVERIFY(mapping.ReadAt(3, 2, tail));
        QVERIFY(!mapping.ReadAt(4, 2, tail)); // past the end
    }

    void faultGuardKeepsTheReaderAlive_data() {
        QTest::addColumn<bool>("newThread");
        QTest::addColumn<bool>("nested"); // inside a guard of another mapping
        QTest::newRow("this thread") << false << false;
        QTest::newRow("a thread started now") << true << false;
        QTest::newRow("inside another mapping's guard") << false << true;
    }
    // A file cut short under its mapping: the reads of its vanished pages
    // under a guard see zeros and mark the mapping, on any thread, also when
    // the innermost guard is another mapping's; that one stays unmarked.
    void faultGuardKeepsTheReaderAlive() {
        QFETCH(bool, newThread);
        QFETCH(bool, nested);
        QTemporaryDir dir;
        const std::filesystem::path folder = dir.path().toStdString();
        const std::size_t page = std::size_t(sysio::PageSize());
        WriteFile(folder / "cut", std::string(3 * page, 'x'));
        WriteFile(folder / "other", "other");
        sysio::Mapping::Failure failure;
        const sysio::Mapping cut = sysio::Mapping::Open(folder / "cut", failure);
        const sysio::Mapping other = sysio::Mapping::Open(folder / "other", failure);
        QVERIFY(cut.Data() && other.Data());
        std::filesystem::resize_file(folder / "cut", page);

        std::string read;
        const auto readAll = [&] {
            const sysio::FaultGuard guard(cut);
            const std::optional<sysio::FaultGuard> inner =
                nested ? std::optional<sysio::FaultGuard>(std::in_place, other) : std::nullopt;
            const auto *bytes = reinterpret_cast<const volatile char *>(cut.Data());
            for (std::size_t i = 0; i < cut.Size(); i += 512)
                read += bytes[i];
        };
        if (newThread)
            std::thread(readAll).join();
        else
            readAll();
        QCOMPARE(read, std::string(page / 512, 'x') + std::string(2 * page / 512, '\0'));
        QVERIFY(cut.Faulted());
        QVERIFY(!other.Faulted());
    }

    // A fault outside every guard, on a thread that never made one (the
    // handler reads its thread-local state first there), goes on to the
    // disposition before the mapping's.
    void faultOutsideAGuardGoesOn() {
        QTemporaryDir dir;
        const std::filesystem::path file = std::filesystem::path(dir.path().toStdString()) / "f";
        const std::size_t page = std::size_t(sysio::PageSize());
        WriteFile(file, std::string(2 * page, 'x'));
        sysio::Mapping::Failure failure;
        const sysio::Mapping mapping = sysio::Mapping::Open(file, failure);
        QVERIFY(mapping.Data());
        std::filesystem::resize_file(file, page);
        bool passedOn = false;
        std::thread([&] {
            AwaitedFault::awaited = 1;
            if (sigsetjmp(AwaitedFault::back, 1) == 0) {
                [[maybe_unused]] const char byte =
                    reinterpret_cast<const volatile char *>(mapping.Data())[page];
            } else {
                passedOn = true;
            }
            AwaitedFault::awaited = 0;
        }).join();
        QVERIFY(passedOn);
        QVERIFY(!mapping.Faulted());
    }
};

QTEST_GUILESS_MAIN(TestSysio)
#include "tst_sysio.moc"
