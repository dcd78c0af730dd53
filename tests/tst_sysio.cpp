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
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <system_error>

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
};

QTEST_GUILESS_MAIN(TestSysio)
#include "tst_sysio.moc"
