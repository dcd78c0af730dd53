// The index tool's library without the network or a child process: the
// command line, the work folder's journal (exact and compact), the fetcher's Retry-After and
// back-off, and the default index.

#include "CommandLine.h"
#include "Journal.h"
#include "RangeFetcher.h"
#include "ScopedEnvironment.h"
#include "ToolError.h"
#include "hashindex/HashIndex.h"
#include "hashindex/IndexPath.h"
#include "lekmora/Version.h"

#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <functional>
#include <random>
#include <set>

using namespace indextool;
using namespace std::chrono_literals;

namespace {

QByteArray Hex(const std::uint8_t *bytes, std::size_t size) {
    return QByteArray(reinterpret_cast<const char *>(bytes), qsizetype(size)).toHex().toUpper();
}

std::vector<std::string> Strings(const QStringList &list) {
    std::vector<std::string> out;
    for (const QString &item : list)
        out.push_back(item.toStdString());
    return out;
}

// What an invocation holds beyond its command, index and kind, in one line.
QString Options(const Invocation &invocation) {
    switch (invocation.command) {
    case Command::Build:
        return QStringLiteral("text=%1").arg(QString::fromStdString(invocation.build.text));
    case Command::Download:
    case Command::Refresh: {
        const FetchOptions &fetch = invocation.fetch;
        return QStringLiteral("base=%1 parallel=%2 tries=%3 stall=%4 connect=%5 cacert=%6")
            .arg(QString::fromStdString(fetch.base))
            .arg(fetch.parallel)
            .arg(fetch.tries)
            .arg(fetch.stallSeconds)
            .arg(fetch.connectSeconds)
            .arg(QString::fromStdString(fetch.caFile));
    }
    case Command::Check:
        return QStringLiteral("hash=%1 batch=%2")
            .arg(QString::fromStdString(invocation.check.hash),
                 QString::fromStdString(invocation.check.batch));
    case Command::Export:
        return QStringLiteral("folder=%1")
            .arg(QString::fromStdString(invocation.exportFolder.string()));
    case Command::Compact:
        return QStringLiteral("exact=%1 compact=%2 kept=%3")
            .arg(QString::fromStdString(invocation.compact.exact.string()),
                 QString::fromStdString(invocation.compact.compact.string()))
            .arg(invocation.compact.keptBits);
    case Command::Audit:
        return QStringLiteral("file=%1 base=%2 parallel=%3 tries=%4")
            .arg(QString::fromStdString(invocation.audit.file),
                 QString::fromStdString(invocation.audit.base))
            .arg(invocation.audit.parallel)
            .arg(invocation.audit.tries);
    case Command::Info:
    case Command::Verify:
        break;
    }
    return {};
}

hashindex::Entry MakeEntry(std::uint32_t prefix, std::uint8_t fill, std::uint64_t count) {
    hashindex::Entry entry;
    entry.hash.fill(fill);
    entry.hash[0] = std::uint8_t(prefix >> 12);
    entry.hash[1] = std::uint8_t(prefix >> 4);
    entry.hash[2] = std::uint8_t((prefix & 15) << 4 | (fill & 15));
    entry.count = count;
    return entry;
}

QByteArray ReadAll(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool WriteAll(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

constexpr const char *Settings = "lekmora-index 1\nmode=download\nkind=sha1\nbase=x\n";

// Three ranges as a download appends them: two fetched, one unchanged;
// `appended` is called after each.
void AppendThree(
    Journal &journal, hashindex::HashKind kind, const std::function<void()> &appended = [] {}) {
    const std::size_t size = hashindex::HashBytes(kind);
    std::vector<hashindex::Entry> first{MakeEntry(0x00001, 0x11, 1), MakeEntry(0x00001, 0x22, 127),
                                        MakeEntry(0x00001, 0x33, 128)};
    std::vector<hashindex::Entry> second{MakeEntry(0xFFFFF, 0x44, ~std::uint64_t(0))};
    for (auto *entries : {&first, &second}) {
        for (auto &entry : *entries)
            std::fill(entry.hash.begin() + std::ptrdiff_t(size), entry.hash.end(), 0);
    }
    journal.Append(0x00001, RangeState::Fetched, first,
                   {"\"e1\"", "Mon, 01 Jan 2024 00:00:00 GMT"});
    appended();
    journal.Append(0xFFFFF, RangeState::Fetched, second, {"", "Tue, 02 Jan 2024 00:00:00 GMT"});
    appended();
    journal.Append(0x5BAA6, RangeState::Unchanged, {}, {"\"old\"", ""});
    appended();
}

// The sizes of both files of a work folder.
QPair<qint64, qint64> FileSizes(const QString &work) {
    return {QFileInfo(work + QStringLiteral("/journal")).size(),
            QFileInfo(work + QStringLiteral("/ranges")).size()};
}

} // namespace

class TestTools : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { qputenv("XDG_DATA_HOME", "/srv/daten"); }

    // ---- the command line

    void commandLine_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("command");
        QTest::addColumn<QString>("index");
        QTest::addColumn<bool>("ntlm");
        QTest::addColumn<QString>("options");
        const QString sha1 = QStringLiteral("/srv/daten/brenvik-lekmora/pwned-sha1.idx");
        const QString ntlm = QStringLiteral("/srv/daten/brenvik-lekmora/pwned-ntlm.idx");
        const QString fetchDefaults =
            QStringLiteral(" parallel=64 tries=10 stall=30 connect=30 cacert=");
        QTest::newRow("build from standard input") << QStringList{"build"} << int(Command::Build)
                                                   << sha1 << false << QStringLiteral("text=-");
        QTest::newRow("build NTLM from a file into a given index")
            << QStringList{"build", "--ntlm", "-o", "x.idx", "liste.txt"} << int(Command::Build)
            << QStringLiteral("x.idx") << true << QStringLiteral("text=liste.txt");
        QTest::newRow("download with defaults")
            << QStringList{"download"} << int(Command::Download) << sha1 << false
            << QStringLiteral("base=") + fetchDefaults;
        QTest::newRow("download NTLM, every option")
            << QStringList{"download",
                           "--ntlm",
                           "--output",
                           "n.idx",
                           "--base",
                           "https://h/r/",
                           "--parallel",
                           "1024",
                           "--tries",
                           "1",
                           "--stall-timeout",
                           "3600",
                           "--connect-timeout",
                           "1",
                           "--cacert",
                           "ca.pem"}
            << int(Command::Download) << QStringLiteral("n.idx") << true
            << QStringLiteral("base=https://h/r/ parallel=1024 tries=1 stall=3600 connect=1 "
                              "cacert=ca.pem");
        QTest::newRow("refresh the NTLM default")
            << QStringList{"refresh", "--ntlm", "--parallel", "1"} << int(Command::Refresh) << ntlm
            << true << QStringLiteral("base= parallel=1 tries=10 stall=30 connect=30 cacert=");
        QTest::newRow("check with a prompt")
            << QStringList{"check", "-i", "a.idx"} << int(Command::Check) << QStringLiteral("a.idx")
            << false << QStringLiteral("hash= batch=");
        QTest::newRow("check a digest")
            << QStringList{"check", "5BAA61E4C9B93F3F0682250B6CF8331B7EE68FD8"}
            << int(Command::Check) << sha1 << false
            << QStringLiteral("hash=5BAA61E4C9B93F3F0682250B6CF8331B7EE68FD8 batch=");
        QTest::newRow("check a batch from standard input")
            << QStringList{"check", "--ntlm", "--batch", "-"} << int(Command::Check) << ntlm << true
            << QStringLiteral("hash= batch=-");
        QTest::newRow("info") << QStringList{"info", "--index", "i.idx"} << int(Command::Info)
                              << QStringLiteral("i.idx") << false << QString();
        QTest::newRow("verify NTLM")
            << QStringList{"verify", "--ntlm"} << int(Command::Verify) << ntlm << true << QString();
        QTest::newRow("export") << QStringList{"export", "-i", "e.idx", "web"}
                                << int(Command::Export) << QStringLiteral("e.idx") << false
                                << QStringLiteral("folder=web");
    }

    void commandLine() {
        QFETCH(QStringList, arguments);
        QFETCH(int, command);
        QFETCH(QString, index);
        QFETCH(bool, ntlm);
        QFETCH(QString, options);
        const ParseResult parsed = ParseCommandLine(Strings(arguments));
        QVERIFY2(parsed.invocation, parsed.err.c_str());
        QCOMPARE(parsed.exitCode, int(ExitOk));
        QVERIFY(parsed.out.empty() && parsed.err.empty());
        QCOMPARE(int(parsed.invocation->command), command);
        QCOMPARE(QString::fromStdString(parsed.invocation->index.string()), index);
        QCOMPARE(parsed.invocation->kind,
                 ntlm ? hashindex::HashKind::Ntlm : hashindex::HashKind::Sha1);
        QCOMPARE(Options(*parsed.invocation), options);
        QCOMPARE(parsed.invocation->fetch.prefixLimit, hashindex::PrefixCount);
    }

    // Help and version go to standard output with exit code 0.
    void helpAndVersion() {
        const ParseResult version = ParseCommandLine({"--version"});
        QVERIFY(!version.invocation);
        QCOMPARE(version.out, std::string("lekmora-index ") + lekmora::Version + "\n");
        QCOMPARE(version.exitCode, int(ExitOk));
        const ParseResult help = ParseCommandLine({"download", "--help"});
        QVERIFY(!help.invocation && help.err.empty());
        QCOMPARE(help.exitCode, int(ExitOk));
        QVERIFY(help.out.starts_with("Alle 1.048.576 Bereiche laden"));
        QVERIFY(help.out.find("Aufruf: lekmora-index download [OPTIONEN]") != std::string::npos);
        QVERIFY(help.out.find("Rückgabewerte:") != std::string::npos);
        QVERIFY(help.out.find("prefix") == std::string::npos);
        const ParseResult overview = ParseCommandLine({"-h"});
        QVERIFY(overview.out.find("Befehle:") != std::string::npos);
    }

    void usageErrors_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        const QString help = QStringLiteral("\nHilfe: lekmora-index --help");
        const QString missing = QStringLiteral("Es fehlt eine nötige Angabe (ein Befehl oder ein "
                                               "Argument).") +
                                help;
        const QString invalid = QStringLiteral("Ungültiger Aufruf.") + help;
        const QString count = QStringLiteral("Falsche Anzahl von Werten bei einer Option.") + help;
        QTest::newRow("nothing") << QStringList{} << missing;
        QTest::newRow("an unknown option alone") << QStringList{"--nope"} << missing;
        QTest::newRow("an unknown command")
            << QStringList{"geheimnis"} << QStringLiteral("Unbekannter Befehl.") + help;
        QTest::newRow("export without its folder") << QStringList{"export"} << missing;
        QTest::newRow("a stray argument") << QStringList{"info", "geheimnis"} << invalid;
        QTest::newRow("two digests") << QStringList{"check", "geheimnis", "b"} << invalid;
        QTest::newRow("digest and batch")
            << QStringList{"check", "--batch", "x", "geheimnis"}
            << QStringLiteral("Diese Angaben schließen einander aus.") + help;
        QTest::newRow("not a number") << QStringList{"refresh", "--parallel", "geheimnis"}
                                      << QStringLiteral("Ungültiger Wert bei einer Option.") + help;
        QTest::newRow("an option without its value")
            << QStringList{"download", "--parallel"} << count;
        QTest::newRow("index without its value") << QStringList{"check", "-i"} << count;
        QTest::newRow("the tests' former range limit")
            << QStringList{"download", "--prefix-limit", "5"} << invalid;
        QTest::newRow("--parallel 0")
            << QStringList{"download", "--parallel", "0"}
            << QStringLiteral("Wert außerhalb des Bereichs bei --parallel (1–1024).");
        QTest::newRow("--parallel 1025")
            << QStringList{"refresh", "--parallel", "1025"}
            << QStringLiteral("Wert außerhalb des Bereichs bei --parallel (1–1024).");
        QTest::newRow("--tries 0") << QStringList{"download", "--tries", "0"}
                                   << QStringLiteral("Wert außerhalb des Bereichs bei --tries "
                                                     "(1–1000).");
        QTest::newRow("--tries 1001") << QStringList{"refresh", "--tries", "1001"}
                                      << QStringLiteral("Wert außerhalb des Bereichs bei --tries "
                                                        "(1–1000).");
        QTest::newRow("--stall-timeout 3601")
            << QStringList{"download", "--stall-timeout", "3601"}
            << QStringLiteral("Wert außerhalb des Bereichs bei --stall-timeout (1–3600).");
        QTest::newRow("--connect-timeout 0")
            << QStringList{"download", "--connect-timeout", "0"}
            << QStringLiteral("Wert außerhalb des Bereichs bei --connect-timeout (1–3600).");
    }

    // Each wrong command line gets its German text and exit code 2, and none
    // repeats what was typed (it might be a password in the wrong place).
    void usageErrors() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        const ParseResult parsed = ParseCommandLine(Strings(arguments));
        QVERIFY(!parsed.invocation);
        QCOMPARE(parsed.exitCode, int(ExitUsage));
        QVERIFY(parsed.out.empty());
        QCOMPARE(QString::fromStdString(parsed.err),
                 QStringLiteral("lekmora-index: ") + message + QLatin1Char('\n'));
        QVERIFY(!QString::fromStdString(parsed.err).contains(QStringLiteral("geheimnis")));
    }

    // ---- the journal of a download's work folder

    void journalReadsBackWhatWasAppended_data() {
        QTest::addColumn<bool>("ntlm");
        QTest::addColumn<int>("window"); // bytes read at a time
        QTest::newRow("SHA-1") << false << int(Journal::DefaultWindow);
        QTest::newRow("NTLM") << true << int(Journal::DefaultWindow);
        QTest::newRow("SHA-1, a window smaller than a record") << false << 16;
        QTest::newRow("NTLM, a window of 64 bytes") << true << 64;
    }

    // Records and entries come back as appended, while a run appends (also
    // what was appended after the last read) and after a new start, through
    // windows of any size.
    void journalReadsBackWhatWasAppended() {
        QFETCH(bool, ntlm);
        QFETCH(int, window);
        const auto kind = ntlm ? hashindex::HashKind::Ntlm : hashindex::HashKind::Sha1;
        const std::size_t size = hashindex::HashBytes(kind);
        QTemporaryDir folder;
        const std::filesystem::path work =
            folder.filePath(QStringLiteral("x.idx.part")).toStdString();
        std::vector<hashindex::Entry> entries;
        const auto checkThree = [&](Journal &journal) {
            QVERIFY(journal.Has(0x00001) && journal.Has(0xFFFFF) && journal.Has(0x5BAA6));
            QVERIFY(!journal.Has(0x00000));

            const JournalRecord first = journal.Record(0x00001);
            QCOMPARE(first.state, RangeState::Fetched);
            QCOMPARE(first.entries, std::uint64_t(3));
            QCOMPARE(first.meta.etag, std::string("\"e1\""));
            QCOMPARE(first.meta.lastModified, std::string("Mon, 01 Jan 2024 00:00:00 GMT"));
            journal.ReadEntries(first, entries);
            QCOMPARE(entries.size(), std::size_t(3));
            QCOMPARE(entries[2].count, std::uint64_t(128));
            QCOMPARE(Hex(entries[1].hash.data(), size),
                     Hex(MakeEntry(0x00001, 0x22, 0).hash.data(), size));

            journal.ReadEntries(journal.Record(0xFFFFF), entries);
            QCOMPARE(entries.size(), std::size_t(1));
            QCOMPARE(entries[0].count, ~std::uint64_t(0));
            QCOMPARE(entries[0].hash[0], std::uint8_t(0xFF));

            const JournalRecord unchanged = journal.Record(0x5BAA6);
            QCOMPARE(unchanged.state, RangeState::Unchanged);
            QCOMPARE(unchanged.entries, std::uint64_t(0));
            QCOMPARE(unchanged.meta.etag, std::string("\"old\""));
            QVERIFY(unchanged.meta.lastModified.empty());
        };
        const auto checkFourth = [&](Journal &journal) {
            QCOMPARE(journal.Record(0x00002).meta.etag, std::string("\"e4\""));
            journal.ReadEntries(journal.Record(0x00002), entries);
            QCOMPARE(entries.size(), std::size_t(1));
            QCOMPARE(entries[0].count, std::uint64_t(4));
        };
        {
            Journal journal(work, kind, Settings, std::size_t(window));
            QCOMPARE(journal.Count(), 0u);
            AppendThree(journal, kind);
            checkThree(journal);
            journal.Sync();
            journal.Append(0x00002, RangeState::Fetched,
                           std::vector<hashindex::Entry>{MakeEntry(0x00002, 0x00, 4)},
                           {"\"e4\"", ""});
            checkFourth(journal);
            checkThree(journal);
        }
        Journal journal(work, kind, Settings, std::size_t(window));
        QCOMPARE(journal.LoadedFromEarlierRun(), 4u);
        QCOMPARE(journal.VerifyEarlierRun({}), 0u);
        checkFourth(journal);
        checkThree(journal);
    }

    // A journal of many ranges, appended nearly in prefix order as parallel
    // transfers finish, reads back in prefix order and backwards through a
    // window much smaller than its files, and holds no more than its windows
    // and the largest part read.
    void journalReadsManyRangesThroughASmallWindow() {
        QTemporaryDir folder;
        const std::filesystem::path work =
            folder.filePath(QStringLiteral("x.idx.part")).toStdString();
        constexpr std::uint32_t Ranges = 400;
        const auto prefixOf = [](std::uint32_t i) { return i * 2591; };
        const auto expected = [&](std::uint32_t i) {
            std::vector<hashindex::Entry> entries;
            for (std::uint32_t k = 0; k < i % 97; ++k)
                entries.push_back(
                    MakeEntry(prefixOf(i), std::uint8_t(k), std::uint64_t(i) << k % 40));
            return entries;
        };
        std::uint64_t rangesBytes = 0;
        {
            Journal journal(work, hashindex::HashKind::Sha1, Settings);
            for (std::uint32_t block = 0; block < Ranges; block += 8) {
                for (std::uint32_t i = block + 8; i-- > block;) // each block of eight backwards
                    journal.Append(prefixOf(i),
                                   i % 5 == 4 ? RangeState::Unchanged : RangeState::Fetched,
                                   i % 5 == 4 ? std::vector<hashindex::Entry>{} : expected(i),
                                   {"\"" + std::to_string(i) + "\"", ""});
            }
            journal.Sync();
            rangesBytes = std::uint64_t(FileSizes(QString::fromStdString(work.string())).second);
        }
        constexpr std::size_t Window = 4096;
        QVERIFY(rangesBytes > 64 * Window);
        Journal journal(work, hashindex::HashKind::Sha1, Settings, Window);
        QCOMPARE(journal.LoadedFromEarlierRun(), Ranges);
        std::uint64_t checked = 0;
        QCOMPARE(journal.VerifyEarlierRun([&](std::uint64_t bytes) { checked = bytes; }), 0u);
        QCOMPARE(checked, rangesBytes);
        std::vector<hashindex::Entry> entries;
        for (const bool backwards : {false, true}) {
            for (std::uint32_t n = 0; n < Ranges; ++n) {
                const std::uint32_t i = backwards ? Ranges - 1 - n : n;
                const JournalRecord record = journal.Record(prefixOf(i));
                QCOMPARE(record.meta.etag, "\"" + std::to_string(i) + "\"");
                journal.ReadEntries(record, entries);
                const std::vector<hashindex::Entry> want =
                    i % 5 == 4 ? std::vector<hashindex::Entry>{} : expected(i);
                QCOMPARE(entries.size(), want.size());
                for (std::size_t k = 0; k < want.size(); ++k) {
                    QCOMPARE(entries[k].hash, want[k].hash);
                    QCOMPARE(entries[k].count, want[k].count);
                }
            }
        }
        QVERIFY(journal.ReadBuffersHeld() < 32 * 1024);
    }

    // The bytes of the work folder stay as they are, so a run begun by an
    // earlier build of the tool is continued by this one.
    void journalBytesStayAsTheyAre() {
        QTemporaryDir folder;
        const QString work = folder.filePath(QStringLiteral("x.idx.part"));
        {
            Journal journal(work.toStdString(), hashindex::HashKind::Sha1, Settings);
            journal.Append(0x5BAA6, RangeState::Fetched,
                           std::vector<hashindex::Entry>{MakeEntry(0x5BAA6, 0xAB, 300)},
                           {"\"e\"", "x"});
            journal.Append(0x00002, RangeState::Unchanged, {}, {"", ""});
        }
        QCOMPARE(ReadAll(work + QStringLiteral("/run")), QByteArray(Settings));
        QCOMPARE(ReadAll(work + QStringLiteral("/ranges")).toHex(),
                 QByteArray("6babababababababababababababababababac02"));
        // Magic "LKJR", length, prefix, state, where the entries are, how many,
        // their CRC-32, the validators' lengths and text, the record's CRC-32.
        QCOMPARE(ReadAll(work + QStringLiteral("/journal")).toHex(),
                 QByteArray("4c4b4a5238000000a6ba05000100000000000000000000001400000000000000"
                            "01000000000000008be0ee5e03000100226522787330998c"
                            "4c4b4a52340000000200000002000000140000000000000000000000000000"
                            "00000000000000000000000000000000005713247b"));
    }

    // The same for a compact journal, whose records carry their kept bits
    // (byte 13) and whose entries are a bit stream: the kept bits 0xBABABABA
    // of 5BAA6-BABABABA-B… less 0 as a Rice code with 31 low bits (a one, a
    // zero, 0x3ABABABA), then the count 300 as an Elias gamma code (eight
    // ones, a zero, the 8 bits 0x2C below its highest).
    void compactJournalBytesStayAsTheyAre() {
        QTemporaryDir folder;
        const QString work = folder.filePath(QStringLiteral("x.idx.part"));
        {
            Journal journal(work.toStdString(), hashindex::HashKind::Sha1, Settings,
                            Journal::DefaultWindow, 32);
            journal.Append(0x5BAA6, RangeState::Fetched,
                           std::vector<hashindex::Entry>{MakeEntry(0x5BAA6, 0xAB, 300)},
                           {"\"e\"", "x"});
            journal.Append(0x00002, RangeState::Unchanged, {}, {"", ""});
        }
        QCOMPARE(ReadAll(work + QStringLiteral("/ranges")).toHex(), QByteArray("e9eaeaeafeb100"));
        QCOMPARE(ReadAll(work + QStringLiteral("/journal")).toHex(),
                 QByteArray("4c4b4a5238000000a6ba05000120000000000000000000000700000000000000"
                            "01000000000000005fbba92503000100226522788aadc0f8"
                            "4c4b4a5234000000020000000220000007000000000000000000000000000000"
                            "0000000000000000000000000000000097fd9630"));
    }

    // A longer compact stream, bit for bit: entries that agree in their kept
    // bits (a step of 0), a count of 64 bits (a gamma code of 63 ones and 63
    // bits), codes across words; 8 kept bits of 4 entries take 5 low bits.
    void compactJournalStreamStaysAsItIs() {
        QTemporaryDir folder;
        const QString work = folder.filePath(QStringLiteral("x.idx.part"));
        // Kept bits: the fill's low nibble, then its high one.
        const std::vector<hashindex::Entry> entries{
            MakeEntry(0x5BAA6, 0x00, 1), MakeEntry(0x5BAA6, 0x00, ~std::uint64_t(0)),
            MakeEntry(0x5BAA6, 0x10, (std::uint64_t(1) << 32) + 5), MakeEntry(0x5BAA6, 0xFF, 300)};
        Journal journal(work.toStdString(), hashindex::HashKind::Sha1, Settings,
                        Journal::DefaultWindow, 8);
        journal.Append(0x5BAA6, RangeState::Fetched, entries, {});
        QCOMPARE(ReadAll(work + QStringLiteral("/ranges")).toHex(),
                 QByteArray("00e0ffffffffffffffefffffffffffffff2ffcffffff2b000000f8f3ff5800"));
        std::vector<hashindex::Entry> back;
        journal.ReadEntries(journal.Record(0x5BAA6), back);
        QCOMPARE(back.size(), entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            QCOMPARE(back[i].count, entries[i].count);
            QCOMPARE(back[i].hash[2], entries[i].hash[2]);
            QCOMPARE(back[i].hash[3] & 0xF0, entries[i].hash[3] & 0xF0);
            QCOMPARE(back[i].hash[15], std::uint8_t(i == 1)); // the second of two alike
        }
    }

    void journalCutsADamagedTail_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("cut");  // bytes cut off the end, or -1
        QTest::addColumn<int>("flip"); // offset from the end of a byte to damage, or -1
        QTest::addColumn<QByteArray>("append");
        QTest::addColumn<int>("kept"); // records kept of three
        const QString journal = QStringLiteral("journal");
        const QString ranges = QStringLiteral("ranges");
        QTest::newRow("last record cut by one byte") << journal << 1 << -1 << QByteArray() << 2;
        QTest::newRow("last record cut to 17 bytes") << journal << 40 << -1 << QByteArray() << 2;
        QTest::newRow("cut into the second record") << journal << 60 << -1 << QByteArray() << 1;
        QTest::newRow("half a record of garbage after the last")
            << journal << -1 << -1 << QByteArray(30, 'L') << 3;
        QTest::newRow("damaged checksum of the last record")
            << journal << -1 << 1 << QByteArray() << 2;
        QTest::newRow("entries of the second range not on the disk")
            << ranges << 2 << -1 << QByteArray() << 1;
        QTest::newRow("more entries than records") << ranges << -1 << -1 << QByteArray(9, 'x') << 3;
    }

    // A run that ended mid-write (kill -9, a full disk) leaves a torn or
    // damaged tail: it is cut off, the records before it stay, and appending
    // goes on after them.
    void journalCutsADamagedTail() {
        QFETCH(QString, file);
        QFETCH(int, cut);
        QFETCH(int, flip);
        QFETCH(QByteArray, append);
        QFETCH(int, kept);
        QTemporaryDir folder;
        const QString work = folder.filePath(QStringLiteral("x.idx.part"));
        QList<QPair<qint64, qint64>> sizes{{0, 0}}; // after each record
        {
            Journal journal(work.toStdString(), hashindex::HashKind::Sha1, Settings);
            AppendThree(journal, hashindex::HashKind::Sha1, [&] { sizes.append(FileSizes(work)); });
        }
        const QString path = work + QLatin1Char('/') + file;
        QByteArray bytes = ReadAll(path);
        if (cut > 0)
            bytes.chop(cut);
        if (flip > 0)
            bytes[bytes.size() - flip] = char(bytes[bytes.size() - flip] ^ 0x01);
        bytes += append;
        QVERIFY(WriteAll(path, bytes));

        std::vector<hashindex::Entry> entries;
        {
            Journal journal(work.toStdString(), hashindex::HashKind::Sha1, Settings);
            QCOMPARE(journal.LoadedFromEarlierRun(), std::uint32_t(kept));
            QCOMPARE(journal.Has(0xFFFFF), kept >= 2);
            QCOMPARE(journal.Has(0x5BAA6), kept >= 3);
            QVERIFY(journal.Has(0x00001));
            // Both files end where the last record kept ends.
            QCOMPARE(FileSizes(work), sizes[kept]);
            journal.Append(0x00002, RangeState::Fetched,
                           std::vector<hashindex::Entry>{MakeEntry(0x00002, 0x55, 5)}, {});
        }
        Journal journal(work.toStdString(), hashindex::HashKind::Sha1, Settings);
        QCOMPARE(journal.LoadedFromEarlierRun(), std::uint32_t(kept + 1));
        journal.ReadEntries(journal.Record(0x00001), entries);
        QCOMPARE(entries.size(), std::size_t(3));
        journal.ReadEntries(journal.Record(0x00002), entries);
        QCOMPARE(entries.size(), std::size_t(1));
        QCOMPARE(entries[0].count, std::uint64_t(5));
    }

    // Entries damaged on the disk (a crash of the machine can leave pages
    // unwritten) are found by the check of an earlier run, and only their
    // range is fetched again; read without that check they throw.
    void journalDropsDamagedEntries() {
        QTemporaryDir folder;
        const QString work = folder.filePath(QStringLiteral("x.idx.part"));
        {
            Journal journal(work.toStdString(), hashindex::HashKind::Sha1, Settings);
            AppendThree(journal, hashindex::HashKind::Sha1);
        }
        QByteArray ranges = ReadAll(work + QStringLiteral("/ranges"));
        ranges[0] = char(ranges[0] ^ 0x40); // the first entry of range 00001
        QVERIFY(WriteAll(work + QStringLiteral("/ranges"), ranges));

        {
            Journal journal(work.toStdString(), hashindex::HashKind::Sha1, Settings);
            std::vector<hashindex::Entry> entries;
            try {
                journal.ReadEntries(journal.Record(0x00001), entries);
                QFAIL("damaged entries were read");
            } catch (const ToolError &error) {
                QCOMPARE(error.Code(), ExitInput);
                QVERIFY(QString::fromUtf8(error.what())
                            .startsWith(QStringLiteral("Zwischenspeicher beschädigt")));
            }
        }
        Journal journal(work.toStdString(), hashindex::HashKind::Sha1, Settings);
        std::uint64_t checked = 0;
        QCOMPARE(journal.VerifyEarlierRun([&](std::uint64_t bytes) { checked = bytes; }), 1u);
        QCOMPARE(checked, std::uint64_t(ranges.size()));
        QVERIFY(!journal.Has(0x00001));
        QVERIFY(journal.Has(0xFFFFF) && journal.Has(0x5BAA6));
        QCOMPARE(journal.Count(), 2u);
        QCOMPARE(journal.LoadedFromEarlierRun(), 2u);
    }

    // A folder of a run with other settings is neither used nor touched; one
    // that never got its settings written begins anew.
    void journalOfAnotherRun() {
        QTemporaryDir folder;
        const QString work = folder.filePath(QStringLiteral("x.idx.part"));
        {
            Journal journal(work.toStdString(), hashindex::HashKind::Sha1, Settings);
            AppendThree(journal, hashindex::HashKind::Sha1);
        }
        const QByteArray journalBytes = ReadAll(work + QStringLiteral("/journal"));
        const QByteArray rangesBytes = ReadAll(work + QStringLiteral("/ranges"));
        try {
            Journal other(work.toStdString(), hashindex::HashKind::Sha1,
                          "lekmora-index 1\nmode=download\nkind=sha1\nbase=y\n");
            QFAIL("a run with other settings was continued");
        } catch (const ToolError &error) {
            QCOMPARE(error.Code(), ExitInput);
            QCOMPARE(QString::fromUtf8(error.what()),
                     QStringLiteral("Im Arbeitsordner ") + work +
                         QStringLiteral(" liegt ein unterbrochener Lauf mit anderen "
                                        "Einstellungen. Mit denselben Einstellungen fortsetzen "
                                        "oder den Ordner löschen."));
        }
        QCOMPARE(ReadAll(work + QStringLiteral("/journal")), journalBytes);
        QCOMPARE(ReadAll(work + QStringLiteral("/ranges")), rangesBytes);
        QCOMPARE(ReadAll(work + QStringLiteral("/run")), QByteArray(Settings));

        QVERIFY(QFile::remove(work + QStringLiteral("/run")));
        Journal fresh(work.toStdString(), hashindex::HashKind::Sha1, "other\n");
        QCOMPARE(fresh.Count(), 0u);
        QCOMPARE(QFileInfo(work + QStringLiteral("/journal")).size(), 0);
        QCOMPARE(QFileInfo(work + QStringLiteral("/ranges")).size(), 0);
        QCOMPARE(ReadAll(work + QStringLiteral("/run")), QByteArray("other\n"));
        QVERIFY(!QFileInfo::exists(work + QStringLiteral("/run.tmp")));
    }

    void compactJournalCodesWhatTheCompactIndexNeeds_data() {
        QTest::addColumn<bool>("ntlm");
        QTest::addColumn<int>("bits");
        QTest::newRow("SHA-1, 32 bits") << false << 32;
        QTest::newRow("NTLM, 40 bits") << true << 40;
        QTest::newRow("SHA-1, 8 bits: many agree in all kept bits") << false << 8;
    }

    // A compact journal keeps the kept bits and counts: read back (also after
    // a new start) and written with IndexBuilder, its entries give the very
    // file the whole hashes give, merged entries and all; at the tool's widths
    // its entries take hardly more bytes than the compact index's buckets.
    void compactJournalCodesWhatTheCompactIndexNeeds() {
        QFETCH(bool, ntlm);
        QFETCH(int, bits);
        const auto kind = ntlm ? hashindex::HashKind::Ntlm : hashindex::HashKind::Sha1;
        const auto keptBits = unsigned(bits);
        QTemporaryDir folder;
        const std::filesystem::path work =
            folder.filePath(QStringLiteral("x.idx.part")).toStdString();
        const std::string settings = std::string(Settings) + "compact=" + std::to_string(bits);
        std::mt19937_64 random{std::uint64_t(bits)};
        const std::vector<std::uint32_t> prefixes{0x00000, 0x5BAA6, 0xFFFFF};
        std::vector<std::vector<hashindex::Entry>> ranges;
        std::uint64_t listed = 0;
        for (const std::uint32_t prefix : prefixes) {
            std::vector<hashindex::Entry> entries(prefix == 0 ? 0 : 600);
            for (hashindex::Entry &entry : entries) {
                for (auto &byte : entry.hash)
                    byte = std::uint8_t(random());
                entry.hash[0] = std::uint8_t(prefix >> 12);
                entry.hash[1] = std::uint8_t(prefix >> 4);
                entry.hash[2] = std::uint8_t((prefix & 15) << 4 | (entry.hash[2] & 15));
                std::fill(entry.hash.begin() + std::ptrdiff_t(hashindex::HashBytes(kind)),
                          entry.hash.end(), 0);
                // mostly 1 to 3 as in the list, now and then large, once the largest
                entry.count = random() % 8 == 0 ? 1 + random() % 100000 : 1 + random() % 3;
            }
            std::sort(entries.begin(), entries.end(),
                      [](const auto &a, const auto &b) { return a.hash < b.hash; });
            if (!entries.empty())
                entries.back().count = ~std::uint64_t(0);
            listed += entries.size();
            ranges.push_back(std::move(entries));
        }
        {
            Journal journal(work, kind, settings, Journal::DefaultWindow, keptBits);
            for (std::size_t i = 0; i < prefixes.size(); ++i)
                journal.Append(prefixes[i], RangeState::Fetched, ranges[i], {"\"e\"", ""});
        }
        const qint64 rangesBytes = FileSizes(QString::fromStdString(work.string())).second;

        const hashindex::SourceInfo source{"x", 1700000000};
        const auto write = [&](const QString &name, const auto &entriesOf) {
            const std::filesystem::path file = folder.filePath(name).toStdString();
            hashindex::IndexBuilder builder(file, kind, source, keptBits);
            for (std::size_t i = 0; i < prefixes.size(); ++i)
                builder.AddRange(prefixes[i], entriesOf(i), {"\"e\"", ""});
            builder.Commit();
            return ReadAll(folder.filePath(name));
        };
        Journal journal(work, kind, settings, Journal::DefaultWindow, keptBits);
        QCOMPARE(journal.LoadedFromEarlierRun(), 3u);
        QCOMPARE(journal.VerifyEarlierRun({}), 0u);
        QCOMPARE(journal.Record(0x5BAA6).entries, std::uint64_t(600));
        std::vector<hashindex::Entry> entries;
        const QByteArray fromJournal = write(QStringLiteral("journal.idx"), [&](std::size_t i) {
            journal.ReadEntries(journal.Record(prefixes[i]), entries);
            return entries;
        });
        const QByteArray fromHashes =
            write(QStringLiteral("hashes.idx"), [&](std::size_t i) { return ranges[i]; });
        QVERIFY(!fromHashes.isEmpty());
        QVERIFY(fromJournal == fromHashes);
        // Header, table of contents (a start for every 256 ranges, then 32
        // bits a range) and trailer apart. At 8 bits most listed hashes
        // merge away, so the index holds far fewer.
        const qint64 buckets = fromHashes.size() - 4096 -
                               8 * (qint64(hashindex::PrefixCount) / 256 + 1) -
                               4 * qint64(hashindex::PrefixCount) - 8;
        if (bits >= 24)
            QVERIFY2(rangesBytes <= buckets * 12 / 10,
                     qPrintable(QStringLiteral("%1 > %2").arg(rangesBytes).arg(buckets)));
        const hashindex::Index index =
            hashindex::Index::Open(folder.filePath(QStringLiteral("journal.idx")).toStdString());
        QCOMPARE(index.EntryCount() + index.MergedCount(), listed);
        QCOMPARE(index.MergedCount() > 0, bits == 8);
    }

    // A sound record of the other form (exact or compact, or other bits) is
    // never read as this journal's, even when the run file says nothing of
    // the form: the folder is refused and left as it is.
    void journalOfTheOtherForm_data() {
        QTest::addColumn<int>("written"); // kept bits, 0 exact
        QTest::addColumn<int>("opened");
        QTest::newRow("exact as compact") << 0 << 32;
        QTest::newRow("compact as exact") << 32 << 0;
        QTest::newRow("compact as other bits") << 32 << 24;
    }
    void journalOfTheOtherForm() {
        QFETCH(int, written);
        QFETCH(int, opened);
        QTemporaryDir folder;
        const QString work = folder.filePath(QStringLiteral("x.idx.part"));
        {
            Journal journal(work.toStdString(), hashindex::HashKind::Sha1, Settings,
                            Journal::DefaultWindow, unsigned(written));
            AppendThree(journal, hashindex::HashKind::Sha1);
        }
        const QByteArray journalBytes = ReadAll(work + QStringLiteral("/journal"));
        const QByteArray rangesBytes = ReadAll(work + QStringLiteral("/ranges"));
        try {
            Journal other(work.toStdString(), hashindex::HashKind::Sha1, Settings,
                          Journal::DefaultWindow, unsigned(opened));
            QFAIL("a journal of the other form was read");
        } catch (const ToolError &error) {
            QCOMPARE(error.Code(), ExitInput);
            QVERIFY2(QString::fromUtf8(error.what()).contains(QStringLiteral("anderer Form")),
                     error.what());
        }
        QCOMPARE(ReadAll(work + QStringLiteral("/journal")), journalBytes);
        QCOMPARE(ReadAll(work + QStringLiteral("/ranges")), rangesBytes);
    }

    // Only validators that can go back into a request header as they are
    // (printable ASCII, at most 1024 bytes) are kept.
    void journalKeepsOnlySafeValidators() {
        QTemporaryDir folder;
        const std::filesystem::path work = folder.filePath(QStringLiteral("x.part")).toStdString();
        {
            Journal journal(work, hashindex::HashKind::Sha1, Settings);
            journal.Append(1, RangeState::Unchanged, {},
                           {"\"a\"\r\nX-Evil: 1", std::string(1025, 'd')});
            journal.Append(2, RangeState::Unchanged, {}, {std::string(1024, 'e'), "ok"});
        }
        Journal journal(work, hashindex::HashKind::Sha1, Settings);
        QVERIFY(journal.Record(1).meta.etag.empty());
        QVERIFY(journal.Record(1).meta.lastModified.empty());
        QCOMPARE(journal.Record(2).meta.etag, std::string(1024, 'e'));
        QCOMPARE(journal.Record(2).meta.lastModified, std::string("ok"));
    }

    // ---- the fetcher's pauses between tries

    void backoff_data() {
        QTest::addColumn<int>("tries");
        QTest::addColumn<int>("shortest");
        QTest::addColumn<int>("longest");
        QTest::newRow("after the first failure") << 1 << 250 << 500;
        QTest::newRow("second") << 2 << 500 << 1000;
        QTest::newRow("sixth") << 6 << 8000 << 16000;
        QTest::newRow("seventh, at the ceiling") << 7 << 15000 << 30000;
        QTest::newRow("a thousandth, no overflow") << 1000 << 15000 << 30000;
    }

    void backoff() {
        QFETCH(int, tries);
        QFETCH(int, shortest);
        QFETCH(int, longest);
        const FetchSettings defaults;
        const BackoffWindow window = Backoff(tries, defaults.firstBackoff, defaults.maxBackoff);
        QCOMPARE(window.shortest.count(), std::int64_t(shortest));
        QCOMPARE(window.longest.count(), std::int64_t(longest));
    }

    // Retry-After, even 0, wins over the back-off; without it the pauses are
    // spread over the window.
    void retryPause() {
        const FetchSettings defaults;
        std::minstd_rand random(7);
        QCOMPARE(RetryPause(0s, 5, defaults, random), 0ms);
        QCOMPARE(RetryPause(3600s, 1, defaults, random), 3600000ms);
        std::set<long long> seen;
        for (int i = 0; i < 200; ++i) {
            const auto pause = RetryPause(-1s, 2, defaults, random);
            QVERIFY(pause >= 500ms && pause <= 1000ms);
            seen.insert(pause.count());
        }
        QVERIFY(seen.size() > 50);
    }

    // ---- the default index

    void defaultIndex_data() {
        QTest::addColumn<QByteArray>("dataHome"); // a null array: unset
        QTest::addColumn<QByteArray>("home");     // a null array: unset
        QTest::addColumn<QString>("folder");
        const QString home = QStringLiteral("/home/erika/.local/share/brenvik-lekmora/");
        QTest::newRow("absolute") << QByteArray("/srv/daten") << QByteArray("/home/erika")
                                  << QStringLiteral("/srv/daten/brenvik-lekmora/");
        QTest::newRow("relative") << QByteArray("daten") << QByteArray("/home/erika") << home;
        QTest::newRow("empty") << QByteArray("") << QByteArray("/home/erika") << home;
        QTest::newRow("unset") << QByteArray() << QByteArray("/home/erika") << home;
        QTest::newRow("no home folder")
            << QByteArray("daten") << QByteArray() << QStringLiteral("./brenvik-lekmora/");
    }

    // Without --index a command takes the index where the service looks for
    // it (a relative XDG_DATA_HOME is ignored); without a home folder, below
    // the current one.
    void defaultIndex() {
        QFETCH(QByteArray, dataHome);
        QFETCH(QByteArray, home);
        QFETCH(QString, folder);
        ScopedEnvironment environment;
        environment.Set("HOME", home);
        environment.Set("XDG_DATA_HOME", dataHome);
        for (const bool ntlm : {false, true}) {
            std::vector<std::string> arguments = {"check"};
            if (ntlm)
                arguments.push_back("--ntlm");
            const ParseResult parsed = ParseCommandLine(arguments);
            QVERIFY(parsed.invocation);
            const auto kind = ntlm ? hashindex::HashKind::Ntlm : hashindex::HashKind::Sha1;
            QCOMPARE(QString::fromStdString(parsed.invocation->index.string()),
                     folder + QLatin1String(hashindex::IndexFileName(kind)));
            if (!home.isNull())
                QCOMPARE(parsed.invocation->index, hashindex::DefaultIndexPath(kind));
        }
    }
};

QTEST_GUILESS_MAIN(TestTools)
#include "tst_tools.moc"
