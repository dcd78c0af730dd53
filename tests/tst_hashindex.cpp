#include "Digest.h"
#include "HashIndex.h"
#include "Hex.h"
#include "IndexFormat.h"
#include "IndexPath.h"
#include "ScopedEnvironment.h"

#include <QCryptographicHash>
#include <QDir>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

using namespace hashindex;

namespace {

constexpr std::size_t HeaderBytes = 4096;                              // docs/index-format.md
constexpr std::size_t DataStart = HeaderBytes + 8 * (PrefixCount + 1); // after the contents
// A compact index's table: a 64-bit start for every 256 ranges and the end,
// then each range's start as 32 bits from its group's.
constexpr std::size_t GroupStarts = HeaderBytes;
constexpr std::size_t RangeStarts = GroupStarts + 8 * (PrefixCount / 256 + 1);
constexpr std::size_t CompactDataStart = RangeStarts + 4 * std::size_t(PrefixCount);

std::string HexOf(const Hash &hash, HashKind kind) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < HashBytes(kind); ++i) {
        text += Digits[hash[i] >> 4];
        text += Digits[hash[i] & 0xf];
    }
    return text;
}

Hash HashOf(std::string_view hex) {
    Hash hash{};
    if (!ParseHex(hex, hex.size(), hash))
        throw std::invalid_argument("bad hex in test");
    return hash;
}

bool Less(const Entry &a, const Entry &b) {
    return a.hash < b.hash;
}

// Sorted unique random hashes with counts as a leak list has them: mostly
// 1 to 3, a few in the millions.
std::vector<Entry> RandomList(std::size_t n, HashKind kind, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Entry> list(n);
    for (Entry &entry : list) {
        for (std::size_t i = 0; i < HashBytes(kind); ++i)
            entry.hash[i] = std::uint8_t(random());
        entry.count = std::uint64_t(std::pow(1.0 - unit(random), -1.0 / 1.1));
    }
    std::sort(list.begin(), list.end(), Less);
    list.erase(std::unique(list.begin(), list.end(),
                           [](const Entry &a, const Entry &b) { return a.hash == b.hash; }),
               list.end());
    return list;
}

std::string Line(const Entry &entry, HashKind kind, std::size_t skipDigits = 0) {
    return HexOf(entry.hash, kind).substr(skipDigits) + ":" + std::to_string(entry.count);
}

std::string TextOf(const std::vector<Entry> &list, HashKind kind) {
    std::string text;
    for (const Entry &entry : list)
        text += Line(entry, kind) + "\n";
    return text;
}

// Every entry of an index as upper-case "HASH:COUNT" lines.
std::string Dump(const Index &index) {
    std::string text;
    for (std::uint32_t prefix = 0; prefix < PrefixCount; ++prefix)
        for (const Entry &entry : index.Range(prefix))
            text += Line(entry, index.Kind()) + "\n";
    return text;
}

// The hash as a number plus `delta` (carrying), within the kind's bytes.
Hash Neighbour(Hash hash, HashKind kind, int delta) {
    for (std::size_t i = HashBytes(kind); i-- > 0;) {
        const int v = hash[i] + delta;
        hash[i] = std::uint8_t(v);
        if (v >= 0 && v <= 0xff)
            break;
    }
    return hash;
}

void WriteFile(const std::filesystem::path &file, const std::string &bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string ReadFile(const std::filesystem::path &file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds from a text file or, with `stream`, from a stream that is no file
// (as from a pipe); both are read in chunks of `chunkBytes`.
void BuildText(const std::string &text, const std::filesystem::path &index, HashKind kind,
               bool stream = false, std::size_t chunkBytes = 0, unsigned keptBits = 0) {
    const std::filesystem::path source = index.string() + ".txt";
    std::string copy = text;
    if (!stream)
        WriteFile(source, text);
    std::FILE *file =
        stream ? fmemopen(copy.data(), copy.size(), "rb") : std::fopen(source.c_str(), "rb");
    struct Closer {
        std::FILE *file;
        std::filesystem::path path;
        ~Closer() {
            if (file)
                std::fclose(file);
            std::filesystem::remove(path);
        }
    } closer{file, source};
    if (!file)
        throw std::runtime_error("test text not readable");
    BuildFromText(file, index, kind, {"list.txt", 1700000000}, {}, chunkBytes, keptBits);
}

// Calls f(prefix, entries) for each range of a sorted list, in order.
template <class F> void ForEachRange(const std::vector<Entry> &list, F f) {
    for (auto first = list.begin(); first != list.end();) {
        const std::uint32_t prefix = PrefixOf(first->hash);
        const auto last = std::find_if(first, list.end(), [prefix](const Entry &entry) {
            return PrefixOf(entry.hash) != prefix;
        });
        f(prefix, std::span(first, last));
        first = last;
    }
}

void FlipBit(const std::filesystem::path &file, std::uint64_t offset, int bit) {
    std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
    io.seekg(std::streamoff(offset));
    char byte = 0;
    io.read(&byte, 1);
    byte = char(byte ^ (1 << bit));
    io.seekp(std::streamoff(offset));
    io.write(&byte, 1);
}

// Writes `bytes` into the file's own inode from the start, in pieces, as cp
// does over an existing file; `cutFirst` empties it first as cp does.
void WriteInPlace(const std::filesystem::path &file, const std::string &bytes, bool cutFirst,
                  std::size_t piece = 1 << 16) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | (cutFirst ? O_TRUNC : 0));
    if (fd < 0)
        throw std::runtime_error("test file not writable");
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        if (::pwrite(fd, bytes.data() + at, std::min(piece, bytes.size() - at), off_t(at)) <= 0)
            break;
    ::close(fd);
}

// What a compact index of `keptBits` keeps of a hash: its first 20 + keptBits bits.
std::uint64_t KeptKey(const Hash &hash, unsigned keptBits) {
    std::uint64_t first = 0;
    for (int i = 0; i < 8; ++i)
        first = first << 8 | hash[std::size_t(i)];
    return first >> (44 - keptBits);
}

// The hash with bit `bit` (0: the first bit of the hash) flipped.
Hash FlippedAt(Hash hash, unsigned bit) {
    hash[bit / 8] ^= std::uint8_t(0x80 >> (bit % 8));
    return hash;
}

// What a compact index must answer for each listed hash: the largest count
// among the listed hashes that agree with it in all kept bits; and how many
// listed hashes merge into another.
struct CompactAnswers {
    std::map<std::uint64_t, std::uint64_t> countOf; // by KeptKey
    std::uint64_t merged = 0;

    CompactAnswers(const std::vector<Entry> &list, unsigned keptBits) {
        for (const Entry &entry : list) {
            auto [at, added] = countOf.emplace(KeptKey(entry.hash, keptBits), entry.count);
            if (!added) {
                at->second = std::max(at->second, entry.count);
                ++merged;
            }
        }
    }
};

// Builds the compact index of `list` range by range, with an ETag on every
// range, as a download writes it.
void BuildRanges(const std::vector<Entry> &list, const std::filesystem::path &file, HashKind kind,
                 unsigned keptBits);

// The list with every count one higher: an answer from it is a wrong one.
std::vector<Entry> Recounted(std::vector<Entry> list) {
    for (Entry &entry : list)
        ++entry.count;
    return list;
}

void BuildRanges(const std::vector<Entry> &list, const std::filesystem::path &file, HashKind kind,
                 unsigned keptBits) {
    IndexBuilder builder(file, kind, {"http://127.0.0.1:8080/range/", 1717236000}, keptBits);
    ForEachRange(list, [&](std::uint32_t prefix, std::span<const Entry> range) {
        builder.AddRange(prefix, range, {"\"" + PrefixText(prefix) + "\"", ""});
    });
    builder.AddRange(PrefixCount - 1, {}, {"W/\"empty\"", ""});
    builder.Commit();
}

} // namespace

class TestHashIndex : public QObject {
    Q_OBJECT

    QTemporaryDir FDir;
    std::filesystem::path Path(const char *name) const {
        return std::filesystem::path(FDir.path().toStdString()) / name;
    }
    QStringList Files() const { return QDir(FDir.path()).entryList(QDir::Files | QDir::Hidden); }

private slots:
    void init() {
        for (const QString &name : Files())
            QFile::remove(FDir.filePath(name));
    }

    void hexAndPrefixes() {
        Hash hash{};
        QVERIFY(ParseHex("00ff10aBcD", 10, hash));
        QCOMPARE(hash[0], 0x00);
        QCOMPARE(hash[1], 0xff);
        QCOMPARE(hash[4], 0xcd);
        QVERIFY(!ParseHex("00ff10aBcD", 8, hash)); // length must match
        QVERIFY(!ParseHex("00fg", 4, hash));
        QVERIFY(!ParseHex("00 f", 4, hash));
        std::uint32_t prefix = 0;
        QVERIFY(ParsePrefix("abCDe", prefix));
        QCOMPARE(prefix, 0xabcdeu);
        QCOMPARE(PrefixText(prefix), std::string("ABCDE"));
        QCOMPARE(PrefixText(0x0000f), std::string("0000F"));
        QVERIFY(!ParsePrefix("ABCD", prefix));
        QVERIFY(!ParsePrefix("ABCDEF", prefix));
        QVERIFY(!ParsePrefix("ABCDX", prefix));
        QCOMPARE(PrefixOf(HashOf("ABCDEF0123")), 0xabcdeu);
        QCOMPARE(SuffixDigits(HashKind::Sha1), std::size_t(35));
        QCOMPARE(SuffixDigits(HashKind::Ntlm), std::size_t(27));
    }

    // The text builder on good and bad lists: good ones give exactly their
    // entries, bad ones the first bad line's number and no file at all.
    void textList_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("ntlm");
        QTest::addColumn<QByteArray>("entries"); // what the index holds, upper case
        QTest::addColumn<QString>("error");
        const QByteArray a = "00000A1234567890ABCDEF1234567890ABCDEF12";
        const QByteArray b = "00000A1234567890ABCDEF1234567890ABCDEF13";
        const QByteArray c = "FFFFF00000000000000000000000000000000000";
        const QByteArray n1 = "0123456789ABCDEF0123456789ABCDEF";
        const QByteArray n2 = "F123456789ABCDEF0123456789ABCDEF";
        const QByteArray all = a + ":3\n" + b + ":1\n" + c + ":12345678901\n";
        const QString format = "ungültiges Format (erwartet HASH:ANZAHL)";

        QTest::newRow("lf") << all << false << all << "";
        QTest::newRow("crlf") << QByteArray(all).replace("\n", "\r\n") << false << all << "";
        QTest::newRow("lower case, no final break")
            << (a.toLower() + ":3\n" + b + ":1\n" + c.toLower() + ":12345678901") << false << all
            << "";
        QTest::newRow("empty text")
            << QByteArray() << false << QByteArray()
            << "Die Liste enthält keinen Eintrag; es wurde kein Index geschrieben.";
        QTest::newRow("count 0 left out")
            << (a + ":3\n" + b + ":0\n") << false << (a + ":3\n") << "";
        QTest::newRow("largest count")
            << (a + ":18446744073709551615\n") << false << (a + ":18446744073709551615\n") << "";
        QTest::newRow("leading zeros") << (a + ":007\n") << false << (a + ":7\n") << "";
        QTest::newRow("ntlm") << (n1 + ":2\r\n" + n2.toLower() + ":9\r\n") << true
                              << (n1 + ":2\n" + n2 + ":9\n") << "";

        QTest::newRow("short hash")
            << (a + ":3\n" + b.left(39) + ":1\n") << false << QByteArray() << "Zeile 2: " + format;
        QTest::newRow("long hash")
            << (a + "0:3\n") << false << QByteArray() << "Zeile 1: " + format;
        QTest::newRow("sha-1 in an ntlm list")
            << (a + ":3\n") << true << QByteArray() << "Zeile 1: " + format;
        QTest::newRow("not hex") << (a + ":3\n" + b + ":1\nG" + c.mid(1) + ":1\n") << false
                                 << QByteArray() << "Zeile 3: " + format;
        QTest::newRow("no colon") << (a + " 3\n") << false << QByteArray() << "Zeile 1: " + format;
        QTest::newRow("no count") << (a + ":\n") << false << QByteArray() << "Zeile 1: " + format;
        QTest::newRow("count too large")
            << (a + ":18446744073709551616\n") << false << QByteArray() << "Zeile 1: " + format;
        QTest::newRow("signed count")
            << (a + ":+3\n") << false << QByteArray() << "Zeile 1: " + format;
        QTest::newRow("space after count")
            << (a + ":3 \n") << false << QByteArray() << "Zeile 1: " + format;
        QTest::newRow("empty line")
            << (a + ":3\n\n" + b + ":1\n") << false << QByteArray() << "Zeile 2: " + format;
        QTest::newRow("lone carriage return")
            << (a + ":3\r" + b + ":1\n") << false << QByteArray() << "Zeile 1: " + format;
        QTest::newRow("endless line")
            << QByteArray(100000, 'A') << false << QByteArray() << "Zeile 1: " + format;
        QTest::newRow("unsorted") << (a + ":3\n" + c + ":1\n" + b + ":1\n") << false << QByteArray()
                                  << "Zeile 3: nicht aufsteigend sortiert";
        QTest::newRow("repeated") << (a + ":3\n" + a + ":3\n") << false << QByteArray()
                                  << "Zeile 2: doppelter Hash";
        QTest::newRow("count 0 out of order")
            << (a + ":3\n" + c + ":0\n" + b + ":1\n") << false << QByteArray()
            << "Zeile 3: nicht aufsteigend sortiert";
        QTest::newRow("repeated with count 0")
            << (a + ":0\n" + a + ":3\n") << false << QByteArray() << "Zeile 2: doppelter Hash";
        QTest::newRow("repeated in other case") << (a + ":3\n" + a.toLower() + ":5\n") << false
                                                << QByteArray() << "Zeile 2: doppelter Hash";
    }
    void textList() {
        QFETCH(QByteArray, text);
        QFETCH(bool, ntlm);
        QFETCH(QByteArray, entries);
        QFETCH(QString, error);
        const auto kind = ntlm ? HashKind::Ntlm : HashKind::Sha1;
        const auto file = Path("list.idx");
        // Chunks of one byte: every range is coded alone and each order check
        // between ranges is one between chunks.
        for (const auto &[stream, chunkBytes] :
             {std::pair{false, 0}, {true, 0}, {false, 1}, {true, 1}}) {
            std::filesystem::remove(file);
            try {
                BuildText(text.toStdString(), file, kind, stream, std::size_t(chunkBytes));
                QVERIFY2(error.isEmpty(), "built although the list is bad");
            } catch (const IndexError &e) {
                QCOMPARE(QString::fromUtf8(e.what()), error);
                QCOMPARE(Files(), QStringList()); // neither an index nor its temporary file
                continue;
            }
            const Index index = Index::Open(file);
            QCOMPARE(index.Kind(), kind);
            QCOMPARE(QByteArray::fromStdString(Dump(index)), entries);
            QCOMPARE(index.EntryCount(), std::uint64_t(entries.count('\n')));
            QCOMPARE(index.Source().origin, std::string("list.txt"));
            QCOMPARE(index.Source().createdUnix, std::int64_t(1700000000));
            QVERIFY(index.VerifyChecksum());
        }
    }

    void rangeAnswer_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ntlm");
        QTest::addColumn<QByteArray>("entries"); // as RangeText writes them
        QTest::addColumn<QString>("error");
        const QByteArray s1 = "0018A45C4D1DEF81644B54AB7F969B88D65";
        const QByteArray s2 = "00D4F6E8FA6EECAD2A3AA415EEC418D38EC";
        const QByteArray s3 = "011053FD0102E94D6AE2F8B83D76FAF94F6";
        const QByteArray answer = s1 + ":1\r\n" + s2 + ":2\r\n" + s3 + ":3017";
        const QString format = "ungültiges Format (erwartet HASH:ANZAHL)";

        QTest::newRow("answer") << answer << false << answer << "";
        QTest::newRow("lf, lower case, final break")
            << (s1.toLower() + ":1\n" + s2 + ":2\n" + s3 + ":3017\n") << false << answer << "";
        QTest::newRow("padding left out")
            << (s1 + ":1\r\n" + s2 + ":2\r\n" + "00E00000000000000000000000000000000:0\r\n" + s3 +
                ":3017\r\n" + "FFF00000000000000000000000000000000:0")
            << false << answer << "";
        QTest::newRow("empty") << QByteArray() << false << QByteArray() << "";
        QTest::newRow("ntlm") << QByteArray("0123456789ABCDEF0123456789A:5\r\n"
                                            "F123456789ABCDEF0123456789A:1")
                              << true
                              << QByteArray("0123456789ABCDEF0123456789A:5\r\n"
                                            "F123456789ABCDEF0123456789A:1")
                              << "";
        QTest::newRow("whole hash")
            << ("ABCDE" + s1 + ":1") << false << QByteArray() << "Zeile 1: " + format;
        QTest::newRow("html") << QByteArray("<html>") << false << QByteArray()
                              << "Zeile 1: " + format;
        QTest::newRow("unsorted") << (s2 + ":1\r\n" + s1 + ":1") << false << QByteArray()
                                  << "Zeile 2: nicht aufsteigend sortiert";
        QTest::newRow("repeated") << (s1 + ":1\r\n" + s2 + ":1\r\n" + s2 + ":4") << false
                                  << QByteArray() << "Zeile 3: doppelter Hash";
    }
    void rangeAnswer() {
        QFETCH(QByteArray, body);
        QFETCH(bool, ntlm);
        QFETCH(QByteArray, entries);
        QFETCH(QString, error);
        const auto kind = ntlm ? HashKind::Ntlm : HashKind::Sha1;
        const std::uint32_t prefix = 0xabcde;
        std::vector<Entry> parsed;
        try {
            parsed = ParseRangeText(body.toStdString(), prefix, kind);
            QVERIFY2(error.isEmpty(), "parsed although the answer is bad");
        } catch (const IndexError &e) {
            QCOMPARE(QString::fromUtf8(e.what()), error);
            return;
        }
        QByteArray text;
        for (const Entry &entry : parsed) {
            QCOMPARE(PrefixOf(entry.hash), prefix);
            text += QByteArray::fromStdString(Line(entry, kind, 5)) + "\r\n";
        }
        text.chop(2);
        QCOMPARE(text, entries);

        // The same answer through an index comes back byte for byte.
        IndexBuilder builder(Path("range.idx"), kind, {});
        builder.AddRange(prefix, parsed);
        builder.Commit();
        QCOMPARE(QByteArray::fromStdString(Index::Open(Path("range.idx")).RangeText(prefix)),
                 entries);
    }

    // A million random hashes: every one found with its count, its neighbours
    // not found, sampled ranges equal to the source lines.
    void roundTripOfAMillion() {
        const auto list = RandomList(1'000'000, HashKind::Sha1, 20240601);
        BuildText(TextOf(list, HashKind::Sha1), Path("million.idx"), HashKind::Sha1);
        const Index index = Index::Open(Path("million.idx"));
        QCOMPARE(index.EntryCount(), std::uint64_t(list.size()));
        QVERIFY(index.VerifyChecksum());

        std::size_t wrong = 0, neighboursFound = 0;
        for (const Entry &entry : list) {
            wrong += index.Lookup(entry.hash) != entry.count;
            for (const int delta : {-1, 1}) {
                const Entry near{Neighbour(entry.hash, HashKind::Sha1, delta), 0};
                if (!std::binary_search(list.begin(), list.end(), near, Less))
                    neighboursFound += index.Lookup(near.hash).has_value();
            }
        }
        QCOMPARE(wrong, std::size_t(0));
        QCOMPARE(neighboursFound, std::size_t(0));
        QVERIFY(!index.Lookup(HashOf("0000000000000000000000000000000000000000")) ||
                list.front().hash == HashOf("0000000000000000000000000000000000000000"));

        std::vector<std::uint32_t> prefixes = {0, PrefixOf(list.front().hash),
                                               PrefixOf(list.back().hash), PrefixCount - 1};
        for (std::uint32_t p = 17; p < PrefixCount; p += 4099)
            prefixes.push_back(p);
        for (const std::uint32_t prefix : prefixes) {
            const Entry low{HashOf(PrefixText(prefix) + "000"), 0};
            std::string expected;
            for (auto it = std::lower_bound(list.begin(), list.end(), low, Less);
                 it != list.end() && PrefixOf(it->hash) == prefix; ++it)
                expected += (expected.empty() ? "" : "\r\n") + Line(*it, HashKind::Sha1, 5);
            QCOMPARE(index.RangeText(prefix), expected);
        }
    }

    // The list is cut into chunks coded side by side: any cut, from a file or
    // a stream, gives the same file as one chunk and as coding range by range.
    // About 700 hashes a range in 15 ranges, as in the real list, so that
    // cuts fall inside ranges, and 10,700 (470 KB of text) in the first, so
    // that a range outgrows the chunks.
    void chunksGiveTheSameIndex() {
        auto list = RandomList(20'000, HashKind::Sha1, 77);
        for (std::size_t i = 0; i < list.size(); ++i) {
            list[i].hash[0] = list[i].hash[1] = 0;
            if (i % 2 == 0)
                list[i].hash[2] &= 0x0f;
        }
        std::sort(list.begin(), list.end(), Less);
        list.erase(std::unique(list.begin(), list.end(),
                               [](const Entry &x, const Entry &y) { return x.hash == y.hash; }),
                   list.end());
        const std::string text = TextOf(list, HashKind::Sha1);
        BuildText(text, Path("whole.idx"), HashKind::Sha1, false, text.size() + 1);
        const std::string whole = ReadFile(Path("whole.idx"));
        QCOMPARE(Index::Open(Path("whole.idx")).EntryCount(), std::uint64_t(list.size()));
        // The same as coding range by range.
        {
            IndexBuilder builder(Path("ranges.idx"), HashKind::Sha1, {"list.txt", 1700000000});
            ForEachRange(list, [&](std::uint32_t prefix, std::span<const Entry> range) {
                builder.AddRange(prefix, range);
            });
            builder.Commit();
        }
        QVERIFY(ReadFile(Path("ranges.idx")) == whole);
        for (const bool stream : {false, true}) {
            for (const std::size_t chunkBytes : {1, 1000, 40000, 600000, 0}) {
                BuildText(text, Path("chunked.idx"), HashKind::Sha1, stream, chunkBytes);
                QVERIFY2(
                    ReadFile(Path("chunked.idx")) == whole,
                    qPrintable(QString("stream %1, chunks of %2").arg(stream).arg(chunkBytes)));
            }
        }
    }

    // The bytes of a small index are pinned: the same input gives the same
    // file, and an index written by an earlier build reads the same bytes.
    // Ranges of one entry up to several hundred (high bits 0 to 9), counts of
    // every field width with escapes of one and of more bytes, ETags. The
    // compact rows pin format 3 (at 12 bits some entries merge).
    void sameInputSameBytes_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("byRanges");
        QTest::addColumn<unsigned>("keptBits");
        QTest::addColumn<quint64>("fingerprint");
        QTest::newRow("SHA-1 from text")
            << int(HashKind::Sha1) << false << 0u << 5037969387053957261ull;
        QTest::newRow("SHA-1 by ranges")
            << int(HashKind::Sha1) << true << 0u << 18056375393691633099ull;
        QTest::newRow("NTLM from text")
            << int(HashKind::Ntlm) << false << 0u << 12721142963926503466ull;
        QTest::newRow("NTLM by ranges")
            << int(HashKind::Ntlm) << true << 0u << 11896322812533757388ull;
        QTest::newRow("SHA-1 compact from text")
            << int(HashKind::Sha1) << false << 32u << 6639686157731731325ull;
        QTest::newRow("NTLM compact by ranges")
            << int(HashKind::Ntlm) << true << 12u << 2205053087103612976ull;
    }
    void sameInputSameBytes() {
        QFETCH(int, kind);
        QFETCH(bool, byRanges);
        QFETCH(unsigned, keptBits);
        QFETCH(quint64, fingerprint);
        const auto hashKind = HashKind(kind);
        std::mt19937_64 random(2026);
        std::vector<Entry> list(6000);
        for (std::size_t i = 0; i < list.size(); ++i) {
            for (std::size_t b = 0; b < HashBytes(hashKind); b += 8) {
                const std::uint64_t r = random();
                for (std::size_t k = 0; k < 8 && b + k < HashBytes(hashKind); ++k)
                    list[i].hash[b + k] = std::uint8_t(r >> (8 * k));
            }
            if (i < 2500) { // about 600 a range in the first four
                list[i].hash[0] = list[i].hash[1] = 0;
                list[i].hash[2] &= 0x3f;
            }
            const std::uint64_t r = random();
            list[i].count = r % 8 < 5     ? 1
                            : r % 8 < 7   ? 2 + (r >> 8) % 30
                            : r % 64 == 7 ? r >> 24
                                          : 1 + (r >> 8) % 5000;
        }
        std::sort(list.begin(), list.end(), Less);
        list.erase(std::unique(list.begin(), list.end(),
                               [](const Entry &a, const Entry &b) { return a.hash == b.hash; }),
                   list.end());
        const std::filesystem::path file = Path("pinned.idx");
        if (byRanges) {
            IndexBuilder builder(file, hashKind, {"http://127.0.0.1:8080/range/", 1717236000},
                                 keptBits);
            std::uint32_t number = 0;
            ForEachRange(list, [&](std::uint32_t prefix, std::span<const Entry> range) {
                const RangeMeta meta{"W/\"" + std::to_string(++number) + "\"",
                                     number % 3 == 0 ? "" : "Sat, 01 Jun 2024 10:00:00 GMT"};
                builder.AddRange(prefix, range, meta);
            });
            builder.AddRange(PrefixCount - 1, {}, {"\"last\"", ""});
            builder.Commit();
        } else {
            BuildText(TextOf(list, hashKind), file, hashKind, false, 0, keptBits);
        }
        const std::string bytes = ReadFile(file);
        std::uint64_t hash = 0xcbf29ce484222325ull; // FNV-1a
        for (const char c : bytes)
            hash = (hash ^ std::uint8_t(c)) * 0x100000001b3ull;
        QCOMPARE(quint64(hash), fingerprint);
        const Index index = Index::Open(file);
        if (keptBits == 0) {
            QCOMPARE(Dump(index), TextOf(list, hashKind));
            return;
        }
        const CompactAnswers answers(list, keptBits);
        QVERIFY(answers.merged > 0 || keptBits == 32);
        QCOMPARE(index.MergedCount(), answers.merged);
        for (const Entry &entry : list)
            QCOMPARE(index.Lookup(entry.hash), answers.countOf.at(KeptKey(entry.hash, keptBits)));
    }

    // Text that goes on in one range without a cut (a line repeated, long
    // lines, garbage) is reported at its first bad line, after reading little
    // of it: a pipe that would give 64 MB of it is read no further than its
    // first chunks.
    void badTextInOneRangeStopsEarly_data() {
        QTest::addColumn<QByteArray>("pattern");
        QTest::addColumn<QString>("error");
        const QString format = "Zeile 1: ungültiges Format (erwartet HASH:ANZAHL)";
        QTest::newRow("a line repeated")
            << QByteArray("0000000000000000000000000000000000000000:1\n")
            << "Zeile 2: doppelter Hash";
        QTest::newRow("long lines") << QByteArray(5000, 'a') + "\n" << format;
        QTest::newRow("garbage after a prefix") << QByteArray("AAAAA-keine-Zeile\n") << format;
    }
    void badTextInOneRangeStopsEarly() {
        QFETCH(QByteArray, pattern);
        QFETCH(QString, error);
        int ends[2];
        QCOMPARE(::pipe(ends), 0);
        std::signal(SIGPIPE, SIG_IGN); // the writer learns of the closed end from EPIPE
        std::size_t written = 0;
        std::thread writer([&] {
            constexpr std::size_t Most = std::size_t(64) << 20;
            while (written < Most) {
                const ssize_t put =
                    ::write(ends[1], pattern.constData(), std::size_t(pattern.size()));
                if (put <= 0)
                    break;
                written += std::size_t(put);
            }
            ::close(ends[1]);
        });
        std::FILE *text = ::fdopen(ends[0], "rb");
        QString got;
        try {
            BuildFromText(text, Path("bad.idx"), HashKind::Sha1, {"pipe", 1}, {}, 4096);
        } catch (const IndexError &e) {
            got = QString::fromUtf8(e.what());
        }
        std::fclose(text);
        writer.join();
        QCOMPARE(got, error);
        QVERIFY2(written < (std::size_t(1) << 20), qPrintable(QString::number(written)));
        QCOMPARE(Files(), QStringList());
    }

    // NTLM, from a stream: 1.7 MB read in growing blocks, lines cut at their ends.
    void ntlmRoundTrip() {
        const auto list = RandomList(50'000, HashKind::Ntlm, 7);
        BuildText(TextOf(list, HashKind::Ntlm), Path("ntlm.idx"), HashKind::Ntlm, true);
        const Index index = Index::Open(Path("ntlm.idx"));
        QCOMPARE(index.Kind(), HashKind::Ntlm);
        QCOMPARE(Dump(index), TextOf(list, HashKind::Ntlm));
        std::size_t wrong = 0;
        for (const Entry &entry : list) {
            wrong += index.Lookup(entry.hash) != entry.count;
            wrong += index.Lookup(Neighbour(entry.hash, HashKind::Ntlm, 1)).has_value() &&
                     !std::binary_search(list.begin(), list.end(),
                                         Entry{Neighbour(entry.hash, HashKind::Ntlm, 1), 0}, Less);
        }
        QCOMPARE(wrong, std::size_t(0));
    }

    // Range by range as a download writes it: skipped and empty ranges, and
    // each range's ETag and Last-Modified kept.
    void rangesBuilder() {
        const auto list = RandomList(3000, HashKind::Sha1, 99);
        const std::uint32_t prefix = PrefixOf(list[1000].hash);
        std::vector<Entry> inPrefix;
        for (const Entry &entry : list)
            if (PrefixOf(entry.hash) == prefix)
                inPrefix.push_back(entry);
        QVERIFY(!inPrefix.empty());

        const RangeMeta meta{"\"0x8DC4D4F1D0C7B0A\"", "Sat, 01 Jun 2024 10:00:00 GMT"};
        const RangeMeta emptyMeta{"W/\"empty\"", ""};
        IndexBuilder builder(Path("ranges.idx"), HashKind::Sha1,
                             {"http://127.0.0.1:8080/range/", 1717236000});
        builder.AddRange(0, {}, emptyMeta);
        builder.AddRange(prefix, inPrefix, meta);
        builder.AddRange(PrefixCount - 1, {}, {});
        builder.Commit();

        const Index index = Index::Open(Path("ranges.idx"));
        QCOMPARE(index.EntryCount(), std::uint64_t(inPrefix.size()));
        QCOMPARE(index.Source().origin, std::string("http://127.0.0.1:8080/range/"));
        QCOMPARE(index.Meta(0).etag, emptyMeta.etag);
        QCOMPARE(index.Meta(0).lastModified, std::string());
        QCOMPARE(index.Meta(prefix).etag, meta.etag);
        QCOMPARE(index.Meta(prefix).lastModified, meta.lastModified);
        QCOMPARE(index.Meta(prefix - 1).etag, std::string()); // skipped
        QCOMPARE(index.Range(0).size(), std::size_t(0));
        QCOMPARE(index.RangeText(prefix - 1), std::string());
        const auto range = index.Range(prefix);
        QCOMPARE(range.size(), inPrefix.size());
        QVERIFY(std::equal(range.begin(), range.end(), inPrefix.begin(), [](auto &a, auto &b) {
            return a.hash == b.hash && a.count == b.count;
        }));
        for (const Entry &entry : list)
            QCOMPARE(index.Lookup(entry.hash).has_value(), PrefixOf(entry.hash) == prefix);
    }

    // Buckets of every size one after another, largest first, so that each
    // is coded over the bytes of the one before (nothing may rely on cleared
    // memory), with counts of every field width and escapes of one and of
    // more bytes: every range reads back as it went in.
    void bucketsOfAnySize() {
        std::mt19937_64 random(11);
        std::vector<std::size_t> sizes(600);
        for (std::size_t &size : sizes)
            size = random() % 400;
        std::sort(sizes.rbegin(), sizes.rend());
        std::vector<std::vector<Entry>> ranges(sizes.size());
        for (std::uint32_t prefix = 0; prefix < ranges.size(); ++prefix) {
            std::set<Hash> hashes;
            while (hashes.size() < sizes[prefix]) {
                Hash hash{};
                for (std::uint8_t &byte : hash)
                    byte = std::uint8_t(random());
                hash[0] = std::uint8_t(prefix >> 12);
                hash[1] = std::uint8_t(prefix >> 4);
                hash[2] = std::uint8_t(prefix << 4 | (hash[2] & 0x0f));
                hashes.insert(hash);
            }
            // Counts of four kinds, so that count fields of 1, 2, 4 and 8 bits occur.
            const std::vector<std::vector<std::uint64_t>> kinds = {{1, 1, 2, 3, 17, 300, 123456789},
                                                                   {1, 2},
                                                                   {5, 9, 12, 14, 15, 16, 40},
                                                                   {100, 200, 255, 256, 257, 1000}};
            const std::vector<std::uint64_t> &counts = kinds[prefix % kinds.size()];
            for (const Hash &hash : hashes)
                ranges[prefix].push_back({hash, counts[random() % counts.size()]});
        }
        IndexBuilder builder(Path("sizes.idx"), HashKind::Sha1, {"sizes", 1});
        for (std::uint32_t prefix = 0; prefix < ranges.size(); ++prefix)
            builder.AddRange(prefix, ranges[prefix]);
        builder.Commit();
        const Index index = Index::Open(Path("sizes.idx"));
        for (std::uint32_t prefix = 0; prefix < ranges.size(); ++prefix) {
            const std::vector<Entry> range = index.Range(prefix);
            QVERIFY2(std::equal(range.begin(), range.end(), ranges[prefix].begin(),
                                ranges[prefix].end(),
                                [](const Entry &a, const Entry &b) {
                                    return a.hash == b.hash && a.count == b.count;
                                }),
                     qPrintable(QString::fromStdString(PrefixText(prefix))));
        }
    }

    // A served range's fingerprint (the service's ETag) names its content:
    // the same range in another index has the same one, any change of a
    // count, a hash or a header another one.
    void servedRangeFingerprint() {
        auto entries = RandomList(900, HashKind::Sha1, 5);
        for (Entry &entry : entries)
            entry.hash[0] = 0xAB, entry.hash[1] = 0xCD,
            entry.hash[2] = 0xE0 | (entry.hash[2] & 0x0F);
        std::sort(entries.begin(), entries.end(), Less);
        entries.erase(std::unique(entries.begin(), entries.end(),
                                  [](const Entry &x, const Entry &y) { return x.hash == y.hash; }),
                      entries.end());
        const std::uint32_t prefix = 0xABCDE;
        const auto fingerprint = [&](const std::vector<Entry> &range, const RangeMeta &meta) {
            const auto file = Path("served.idx");
            IndexBuilder builder(file, HashKind::Sha1, {"test", 1});
            builder.AddRange(prefix, range, meta);
            builder.AddRange(prefix + 1, {}, {});
            builder.Commit();
            const Index index = Index::Open(file);
            const ServedRange served = index.Serve(prefix, std::string(100, 'x'));
            if (served.text != index.RangeText(prefix) || served.meta.etag != meta.etag ||
                index.Serve(prefix + 1).fingerprint != 0)
                throw std::runtime_error("served range differs from the index");
            return served.fingerprint;
        };
        const std::uint64_t original = fingerprint(entries, {});
        QCOMPARE(fingerprint(entries, {}), original);
        std::set<std::uint64_t> seen{original};
        for (const std::size_t at : {std::size_t(0), entries.size() / 2, entries.size() - 1}) {
            auto changed = entries;
            changed[at].count += 1;
            QVERIFY(seen.insert(fingerprint(changed, {})).second);
            changed = entries;
            changed[at].hash[19] ^= 0x80;
            if (std::is_sorted(changed.begin(), changed.end(), Less))
                QVERIFY(seen.insert(fingerprint(changed, {})).second);
        }
        QVERIFY(seen.insert(fingerprint(entries, {"\"v2\"", ""})).second);
    }

    void rangesBuilderRejects_data() {
        QTest::addColumn<int>("fault");
        QTest::addColumn<QString>("error");
        QTest::newRow("prefix again") << 0 << "Bereiche nicht in aufsteigender Reihenfolge";
        QTest::newRow("prefix backwards") << 1 << "Bereiche nicht in aufsteigender Reihenfolge";
        QTest::newRow("prefix out of range") << 2 << "Bereiche nicht in aufsteigender Reihenfolge";
        QTest::newRow("entry of another prefix") << 3 << "Eintrag gehört nicht zu seinem Bereich";
        QTest::newRow("unsorted") << 4 << "Bereich nicht aufsteigend sortiert";
        QTest::newRow("repeated") << 5 << "Bereich mit doppeltem Hash";
        QTest::newRow("count 0") << 6 << "Eintrag mit Anzahl 0";
        QTest::newRow("after commit") << 7 << "Index ist schon abgeschlossen";
    }
    void rangesBuilderRejects() {
        QFETCH(int, fault);
        QFETCH(QString, error);
        const Entry a{HashOf("12345000000000000000000000000000000000AA"), 1};
        const Entry other{HashOf("12346000000000000000000000000000000000AA"), 1};
        try {
            IndexBuilder builder(Path("bad.idx"), HashKind::Sha1, {});
            builder.AddRange(0x12345, std::vector<Entry>{a});
            switch (fault) {
            case 0:
                builder.AddRange(0x12345, {});
                break;
            case 1:
                builder.AddRange(0x12344, {});
                break;
            case 2:
                builder.AddRange(PrefixCount, {});
                break;
            case 3:
                builder.AddRange(0x12347, std::vector<Entry>{other});
                break;
            case 4:
                builder.AddRange(
                    0x12346, std::vector<Entry>{{other.hash, 1},
                                                {Neighbour(other.hash, HashKind::Sha1, -1), 1}});
                break;
            case 5:
                builder.AddRange(0x12346, std::vector<Entry>{other, other});
                break;
            case 6:
                builder.AddRange(0x12346, std::vector<Entry>{{other.hash, 0}});
                break;
            default:
                builder.Commit();
                QFile::remove(QString::fromStdString(Path("bad.idx").string()));
                builder.AddRange(0x12346, std::vector<Entry>{other});
            }
            QFAIL("accepted a bad range");
        } catch (const IndexError &e) {
            QCOMPARE(QString::fromUtf8(e.what()), error);
        }
        QCOMPARE(Files(), QStringList());
    }

    // A cut file gives a clear error on open, whatever is missing.
    void truncatedIndexRejected_data() {
        QTest::addColumn<qint64>("keep"); // bytes kept; negative: bytes cut off the end
        QTest::addColumn<QString>("error");
        QTest::newRow("empty") << qint64(0) << "Keine Indexdatei (Kennung fehlt)";
        QTest::newRow("part of the magic") << qint64(5) << "Keine Indexdatei (Kennung fehlt)";
        QTest::newRow("part of the header") << qint64(100) << "Indexdatei unvollständig";
        QTest::newRow("header only") << qint64(HeaderBytes) << "Indexdatei unvollständig";
        QTest::newRow("half of the contents")
            << qint64(HeaderBytes + 4 * PrefixCount) << "Indexdatei unvollständig";
        QTest::newRow("buckets cut") << qint64(-100) << "Indexdatei unvollständig";
        QTest::newRow("last byte") << qint64(-1) << "Indexdatei unvollständig";
    }
    void truncatedIndexRejected() {
        QFETCH(qint64, keep);
        QFETCH(QString, error);
        const auto list = RandomList(2000, HashKind::Sha1, 5);
        BuildText(TextOf(list, HashKind::Sha1), Path("whole.idx"), HashKind::Sha1);
        const std::string bytes = ReadFile(Path("whole.idx"));
        WriteFile(Path("cut.idx"), bytes.substr(0, keep >= 0 ? std::size_t(keep)
                                                             : bytes.size() - std::size_t(-keep)));
        try {
            Index::Open(Path("cut.idx"));
            QFAIL("opened a cut index");
        } catch (const IndexError &e) {
            QVERIFY2(QString::fromUtf8(e.what()).startsWith(error), e.what());
        }
    }

    void notAnIndexRejected() {
        WriteFile(Path("list.txt"), TextOf(RandomList(100000, HashKind::Sha1, 3), HashKind::Sha1));
        QVERIFY_THROWS_EXCEPTION(IndexError, Index::Open(Path("list.txt")));
        QVERIFY_THROWS_EXCEPTION(IndexError, Index::Open(Path("missing.idx")));
        QVERIFY_THROWS_EXCEPTION(IndexError, Index::Open(FDir.path().toStdString()));
    }

    // Flipped bits: in the header or trailer the open fails; in a bucket
    // before its first use every answer of that bucket is an error or still
    // right, and the whole-file check fails; after its first use (the file
    // changed under a running reader) answers may be wrong, but nothing reads
    // out of bounds.
    void flippedBitsNeverMislead() {
        const auto list = RandomList(300, HashKind::Sha1, 11);
        const auto file = Path("flip.idx");
        IndexBuilder builder(file, HashKind::Sha1, {"flip", 1});
        std::vector<std::uint32_t> prefixes;
        ForEachRange(list, [&](std::uint32_t prefix, std::span<const Entry> range) {
            prefixes.push_back(prefix);
            builder.AddRange(prefix, range, {"\"e\"", "Mon"});
        });
        builder.Commit();
        const std::string bytes = ReadFile(file);
        const auto tocEntry = [&bytes](std::uint32_t i) {
            std::uint64_t v = 0;
            for (int b = 7; b >= 0; --b)
                v = v << 8 | std::uint8_t(bytes[HeaderBytes + 8 * i + std::size_t(b)]);
            return v;
        };

        std::vector<std::uint64_t> outside; // the header page has a checksum, the trailer a magic
        for (std::uint64_t at = 0; at < 200; ++at)
            outside.push_back(at);
        for (std::uint64_t at = bytes.size() - 8; at < bytes.size(); ++at)
            outside.push_back(at);
        for (const std::uint64_t at : outside) {
            FlipBit(file, at, int(at % 8));
            QVERIFY_THROWS_EXCEPTION(IndexError, Index::Open(file));
            FlipBit(file, at, int(at % 8));
        }

        // A shared mapping sees the file's changes: one open serves all flips
        // of a bucket, as long as the bucket is not used intact in between.
        std::size_t misled = 0, unnoticed = 0;
        for (const std::uint32_t prefix : prefixes) {
            const Index index = Index::Open(file);
            for (std::uint64_t at = tocEntry(prefix); at < tocEntry(prefix + 1); ++at) {
                FlipBit(file, at, int(at % 8));
                for (const Entry &entry : list) {
                    if (PrefixOf(entry.hash) != prefix)
                        continue;
                    try {
                        misled += index.Lookup(entry.hash) != entry.count;
                        misled +=
                            index.Lookup(Neighbour(entry.hash, HashKind::Sha1, 1)).has_value();
                        misled += index.Range(prefix).empty();
                        misled += index.Meta(prefix).etag != "\"e\"";
                    } catch (const IndexError &) {
                    }
                }
                if (at % 16 == 0)
                    unnoticed += index.VerifyChecksum();
                FlipBit(file, at, int(at % 8));
            }
        }
        QCOMPARE(misled, std::size_t(0));
        QCOMPARE(unnoticed, std::size_t(0));

        const Index index = Index::Open(file);
        QCOMPARE(Dump(index), TextOf(list, HashKind::Sha1)); // every bucket verified
        for (std::uint64_t at = DataStart; at < bytes.size() - 8; ++at) {
            FlipBit(file, at, int(at % 8));
            for (const Entry &entry : list) {
                try {
                    (void)index.Lookup(entry.hash);
                    (void)index.RangeText(PrefixOf(entry.hash));
                } catch (const IndexError &) {
                }
            }
            FlipBit(file, at, int(at % 8));
        }
        QVERIFY(index.VerifyChecksum());
    }

    // Opening does not read the table of contents; a damaged entry is
    // refused by both ranges it bounds, at their first look-up, and by the
    // whole-file check, and misleads no look-up. Entries around listed
    // ranges, inside runs of empty ranges and at both ends, a bit flipped in
    // each byte (offsets a little off, far off, before the buckets, past the
    // file); and an entry that took its neighbour's value, so a listed range
    // looks empty and its bytes fall to the range beside it.
    void flippedTableEntryRefusedWhereUsed_data() {
        QTest::addColumn<int>("entry");  // which entry, as a listed range's neighbour (see below)
        QTest::addColumn<int>("copied"); // 0: bits flipped; else the entry this far off is copied
        QTest::newRow("first") << -1 << 0;
        QTest::newRow("last") << -2 << 0;
        QTest::newRow("start of a listed range") << 0 << 0;
        QTest::newRow("end of a listed range") << 1 << 0;
        QTest::newRow("inside an empty run") << 1000 << 0;
        QTest::newRow("start of a run after a listed range") << 2 << 0;
        QTest::newRow("listed range emptied from its start") << 0 << 1;
        QTest::newRow("listed range emptied from its end") << 1 << -1;
    }
    void flippedTableEntryRefusedWhereUsed() {
        QFETCH(int, entry);
        QFETCH(int, copied);
        const auto list = RandomList(300, HashKind::Sha1, 13);
        const auto file = Path("toc.idx");
        BuildText(TextOf(list, HashKind::Sha1), file, HashKind::Sha1);
        std::vector<std::uint32_t> listed;
        for (const Entry &e : list)
            listed.push_back(PrefixOf(e.hash));
        const std::uint32_t around = listed[150];
        QVERIFY(!std::binary_search(listed.begin(), listed.end(), around + 1));
        QVERIFY(!std::binary_search(listed.begin(), listed.end(), around + 1000));
        const std::uint32_t at = entry == -1 ? 0 : entry == -2 ? PrefixCount : around + entry;
        const auto inRange = [](std::uint32_t prefix) {
            Hash hash{};
            hash[0] = std::uint8_t(prefix >> 12), hash[1] = std::uint8_t(prefix >> 4);
            hash[2] = std::uint8_t(prefix << 4 | 0x5);
            return hash;
        };
        const std::string intact = ReadFile(file);
        for (int byte = 0; byte < (copied != 0 ? 1 : 8); ++byte) {
            const std::uint64_t offset = HeaderBytes + 8 * std::uint64_t(at) + std::uint64_t(byte);
            if (copied != 0) {
                std::string changed = intact;
                changed.replace(HeaderBytes + 8 * std::size_t(at), 8,
                                intact.substr(HeaderBytes + 8 * std::size_t(int(at) + copied), 8));
                WriteFile(file, changed);
            } else {
                FlipBit(file, offset, byte % 8);
            }
            std::size_t misled = 0;
            {
                const Index index = Index::Open(file);
                for (const std::uint32_t prefix : {at - 1, at}) {
                    if (prefix >= PrefixCount) // at 0 or the end: one range only
                        continue;
                    QVERIFY_THROWS_EXCEPTION(IndexError, index.Lookup(inRange(prefix)));
                }
                for (const Entry &e : list) {
                    try {
                        misled += index.Lookup(e.hash) != e.count;
                        misled += index.Lookup(Neighbour(e.hash, HashKind::Sha1, 1)).has_value();
                    } catch (const IndexError &error) {
                        QVERIFY2(
                            QString::fromUtf8(error.what()).startsWith("Indexdatei beschädigt"),
                            error.what());
                    }
                }
                QVERIFY(!index.VerifyChecksum());
            }
            QCOMPARE(misled, std::size_t(0));
            WriteFile(file, intact);
        }
        QVERIFY(Index::Open(file).VerifyChecksum());
    }

    // A look-up in an empty range verifies the buckets around its run (a
    // wrong table entry would have moved their bytes) while it is itself
    // being answered; what is read before and after, in the buckets beside
    // and in the empty range, stays right, in either order and either form.
    void emptyRangeBesideReadBuckets_data() {
        QTest::addColumn<bool>("emptyFirst");
        QTest::addColumn<unsigned>("keptBits");
        QTest::newRow("empty range first") << true << 0u;
        QTest::newRow("listed range first") << false << 0u;
        QTest::newRow("compact, empty range first") << true << 32u;
        QTest::newRow("compact, listed range first") << false << 32u;
    }
    void emptyRangeBesideReadBuckets() {
        QFETCH(bool, emptyFirst);
        QFETCH(unsigned, keptBits);
        const auto list = RandomList(300, HashKind::Sha1, 21);
        const auto file = Path("run.idx");
        BuildText(TextOf(list, HashKind::Sha1), file, HashKind::Sha1, false, 0, keptBits);
        const Entry &below = list[150], &above = list[151];
        const std::uint32_t empty = PrefixOf(below.hash) + 1;
        QVERIFY(empty < PrefixOf(above.hash));
        Hash inEmpty{};
        inEmpty[0] = std::uint8_t(empty >> 12), inEmpty[1] = std::uint8_t(empty >> 4);
        inEmpty[2] = std::uint8_t(empty << 4 | 0x5);

        const Index index = Index::Open(file);
        std::vector<Entry> entries;
        const auto checkListed = [&] {
            QCOMPARE(index.Lookup(below.hash), std::optional<std::uint64_t>(below.count));
            QCOMPARE(index.Lookup(above.hash), std::optional<std::uint64_t>(above.count));
            index.Entries(PrefixOf(above.hash), entries);
            QCOMPARE(entries.size(), std::size_t(1));
            QCOMPARE(entries[0].count, above.count);
        };
        if (!emptyFirst)
            checkListed();
        QCOMPARE(index.Lookup(inEmpty), std::optional<std::uint64_t>());
        index.Entries(empty, entries);
        QVERIFY(entries.empty());
        checkListed();
        QVERIFY(!index.Lookup(inEmpty));
    }

    // The file changed under an open index as an administrator may do it:
    // cut short, or another index written into its inode (cp over it). From
    // then on every read throws IndexError with a text that names the file
    // and no hash or prefix; none crashes, none answers from the other bytes.
    void changedUnderAnOpenIndex_data() {
        QTest::addColumn<QString>("change");
        QTest::addColumn<qint64>("keep"); // bytes kept by a cut; negative: cut off the end
        QTest::newRow("cut to nothing") << "cut" << qint64(0);
        QTest::newRow("cut in the contents") << "cut" << qint64(HeaderBytes + 4 * PrefixCount);
        QTest::newRow("cut in the buckets") << "cut" << qint64(-5000);
        QTest::newRow("trailer cut") << "cut" << qint64(-3);
        QTest::newRow("another index copied over") << "copy" << qint64(0);
        QTest::newRow("another index written over, not cut") << "write" << qint64(0);
    }
    void changedUnderAnOpenIndex() {
        QFETCH(QString, change);
        QFETCH(qint64, keep);
        const auto list = RandomList(3000, HashKind::Sha1, 21);
        const auto other = Recounted(list);
        const auto file = Path("live.idx");
        BuildText(TextOf(other, HashKind::Sha1), Path("other.idx"), HashKind::Sha1);
        BuildText(TextOf(list, HashKind::Sha1), file, HashKind::Sha1);
        const Index index = Index::Open(file);
        QCOMPARE(Dump(index), TextOf(list, HashKind::Sha1)); // every bucket verified and in use

        if (change == "cut") {
            const auto size = std::filesystem::file_size(file);
            std::filesystem::resize_file(file, keep >= 0 ? std::uint64_t(keep) : size + keep);
        } else if (change == "copy") {
            std::filesystem::copy_file(Path("other.idx"), file,
                                       std::filesystem::copy_options::overwrite_existing);
        } else {
            WriteInPlace(file, ReadFile(Path("other.idx")), false);
        }

        const QString expected =
            QStringLiteral("Indexdatei wurde während des Betriebs überschrieben oder gekürzt; der "
                           "Index ist nicht mehr lesbar (%1)")
                .arg(QString::fromStdString(file.string()));
        const std::vector<std::function<void(const Entry &)>> reads = {
            [&](const Entry &entry) { (void)index.Lookup(entry.hash); },
            [&](const Entry &entry) {
                (void)index.Lookup(Neighbour(entry.hash, HashKind::Sha1, 1));
            },
            [&](const Entry &entry) { (void)index.Range(PrefixOf(entry.hash)); },
            [&](const Entry &entry) { (void)index.RangeText(PrefixOf(entry.hash)); },
            [&](const Entry &entry) { (void)index.Meta(PrefixOf(entry.hash)); },
            [&](const Entry &entry) { (void)index.Serve(PrefixOf(entry.hash)); },
            [&](const Entry &) { (void)index.VerifyChecksum(); },
        };
        for (std::size_t i = 0; i < list.size(); i += 97) {
            for (const auto &read : reads) {
                try {
                    read(list[i]);
                    QFAIL("read from a changed file");
                } catch (const IndexError &error) {
                    QCOMPARE(QString::fromUtf8(error.what()), expected);
                }
            }
        }
        if (change != "cut") // the new file opens as itself
            QCOMPARE(Dump(Index::Open(file)), TextOf(other, HashKind::Sha1));
    }

    // Readers on other threads while another index with other counts is
    // written over the file in place, a page at a time, now and then cut to
    // nothing first: every answer is the old count or an IndexError.
    void readersWhileTheFileIsWrittenOver() {
        const auto list = RandomList(3000, HashKind::Sha1, 22);
        BuildText(TextOf(Recounted(list), HashKind::Sha1), Path("other.idx"), HashKind::Sha1);
        const std::string otherBytes = ReadFile(Path("other.idx"));
        const auto file = Path("live.idx");
        for (int round = 0; round < 8; ++round) {
            BuildText(TextOf(list, HashKind::Sha1), file, HashKind::Sha1);
            const Index index = Index::Open(file);
            std::atomic<bool> written{false};
            std::atomic<std::size_t> right{0}, failed{0}, wrong{0};
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            const auto read = [&] {
                // Until a whole pass after the writing is done, 20 s at most.
                for (int after = 0; after < 2 && std::chrono::steady_clock::now() < deadline;) {
                    after += written;
                    for (const Entry &entry : list) {
                        try {
                            (index.Lookup(entry.hash) == entry.count ? right : wrong)++;
                        } catch (const IndexError &) {
                            failed++;
                        }
                    }
                }
            };
            std::thread first(read), second(read);
            while (right.load() < 1000 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            WriteInPlace(file, otherBytes, round % 2 == 0, 4096);
            written = true;
            first.join();
            second.join();
            QCOMPARE(wrong.load(), std::size_t(0));
            QVERIFY(failed > 0);
            QVERIFY_THROWS_EXCEPTION(IndexError, index.Lookup(list.front().hash));
        }
    }

    void failedBuildKeepsTheOldIndex() {
        const auto list = RandomList(1000, HashKind::Sha1, 1);
        BuildText(TextOf(list, HashKind::Sha1), Path("keep.idx"), HashKind::Sha1);
        QVERIFY_THROWS_EXCEPTION(IndexError, BuildText(TextOf(list, HashKind::Sha1) + "junk\n",
                                                       Path("keep.idx"), HashKind::Sha1));
        QCOMPARE(Files(), QStringList{"keep.idx"});
        QCOMPARE(Dump(Index::Open(Path("keep.idx"))), TextOf(list, HashKind::Sha1));
    }

    // The progress callback may end the build (the tool throws from it on
    // Ctrl+C): whichever of the builder's threads calls it, the caller gets
    // that exception, the calls came in the order of the text and stopped
    // there, and no file is left behind.
    void progressMayEndTheBuild() {
        WriteFile(Path("list.txt"), TextOf(RandomList(20'000, HashKind::Sha1, 5), HashKind::Sha1));
        std::FILE *file = std::fopen(Path("list.txt").c_str(), "rb");
        QVERIFY(file);
        std::vector<std::uint64_t> seen;
        QString got;
        try {
            BuildFromText(
                file, Path("stopped.idx"), HashKind::Sha1, {"list.txt", 1},
                [&](std::uint64_t bytesRead) {
                    seen.push_back(bytesRead);
                    if (seen.size() == 5)
                        throw std::runtime_error("abgebrochen");
                },
                1000);
        } catch (const std::exception &e) {
            got = QString::fromUtf8(e.what());
        }
        std::fclose(file);
        std::filesystem::remove(Path("list.txt"));
        QCOMPARE(got, QStringLiteral("abgebrochen"));
        QCOMPARE(seen.size(), std::size_t(5));
        QVERIFY(std::is_sorted(seen.begin(), seen.end()));
        QCOMPARE(Files(), QStringList());
    }

    // ---- the compact index

    // Every listed hash is found with its count (the larger one where two
    // merged), a hash that differs in the last kept bit is not (unless
    // another listed hash has those bits), one that differs only after the
    // kept bits is; the header tells form, bits, entries and merged ones.
    // Built from text (in small chunks, so that ranges are cut) and range by
    // range; at r = 8 some of the list merges, and in 16 dense ranges most of
    // it (every high value taken: no low bits at all).
    void compactRoundTrip_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<unsigned>("keptBits");
        QTest::addColumn<bool>("byRanges");
        QTest::addColumn<int>("hashes");
        QTest::addColumn<bool>("dense"); // all in 16 ranges
        QTest::newRow("SHA-1, 32 bits, from text")
            << int(HashKind::Sha1) << 32u << false << 300000 << false;
        QTest::newRow("SHA-1, 40 bits, by ranges")
            << int(HashKind::Sha1) << 40u << true << 50000 << false;
        QTest::newRow("NTLM, 24 bits, from text")
            << int(HashKind::Ntlm) << 24u << false << 100000 << false;
        QTest::newRow("SHA-1, 8 bits, by ranges")
            << int(HashKind::Sha1) << 8u << true << 200000 << false;
        QTest::newRow("NTLM, 8 bits, dense, from text")
            << int(HashKind::Ntlm) << 8u << false << 20000 << true;
    }
    void compactRoundTrip() {
        QFETCH(int, kind);
        QFETCH(unsigned, keptBits);
        QFETCH(bool, byRanges);
        QFETCH(int, hashes);
        QFETCH(bool, dense);
        const auto hashKind = HashKind(kind);
        auto list = RandomList(std::size_t(hashes), hashKind, 2026 + keptBits);
        if (dense) {
            for (Entry &entry : list)
                entry.hash[0] = entry.hash[1] = 0, entry.hash[2] &= 0x0f;
            std::sort(list.begin(), list.end(), Less);
            list.erase(std::unique(list.begin(), list.end(),
                                   [](const Entry &a, const Entry &b) { return a.hash == b.hash; }),
                       list.end());
        }
        const auto file = Path("compact.idx");
        if (byRanges)
            BuildRanges(list, file, hashKind, keptBits);
        else
            BuildText(TextOf(list, hashKind), file, hashKind, false, 100000, keptBits);
        const CompactAnswers answers(list, keptBits);

        const Index index = Index::Open(file);
        QCOMPARE(index.Kind(), hashKind);
        QCOMPARE(index.Form(), IndexForm::Compact);
        QCOMPARE(index.KeptBits(), keptBits);
        QCOMPARE(index.MergedCount(), answers.merged);
        QCOMPARE(index.EntryCount(), std::uint64_t(list.size()) - answers.merged);
        QCOMPARE(index.FalseAlarmRate(),
                 double(index.EntryCount()) / std::ldexp(1.0, 20 + int(keptBits)));
        QVERIFY(index.VerifyChecksum());
        if (keptBits == 8) // about 70 merged; dense: all but 16 * 256
            QVERIFY(answers.merged > (dense ? list.size() - 4096 - 1 : 10));

        std::size_t wrong = 0;
        const unsigned lastKept = 20 + keptBits - 1;
        for (const Entry &entry : list) {
            const std::uint64_t count = answers.countOf.at(KeptKey(entry.hash, keptBits));
            wrong += index.Lookup(entry.hash) != count;
            wrong += index.Lookup(FlippedAt(entry.hash, lastKept + 1)) != count;
            const Hash other = FlippedAt(entry.hash, lastKept);
            const auto otherKey = answers.countOf.find(KeptKey(other, keptBits));
            wrong += index.Lookup(other) != (otherKey == answers.countOf.end()
                                                 ? std::nullopt
                                                 : std::optional(otherKey->second));
        }
        QCOMPARE(wrong, std::size_t(0));
        if (byRanges) {
            const std::uint32_t prefix = PrefixOf(list[list.size() / 2].hash);
            QCOMPARE(index.Meta(prefix).etag, "\"" + PrefixText(prefix) + "\"");
            QCOMPARE(index.Meta(PrefixCount - 1).etag, std::string("W/\"empty\""));
        }
        // No whole hashes, so no range answers.
        QVERIFY_THROWS_EXCEPTION(IndexError, index.Range(PrefixOf(list.front().hash)));
        QVERIFY_THROWS_EXCEPTION(IndexError, index.RangeText(PrefixOf(list.front().hash)));
        QVERIFY_THROWS_EXCEPTION(IndexError, index.Serve(PrefixOf(list.front().hash)));
    }

    // A compact bucket codes its counts in up to three tiers, their widths
    // chosen for its counts. Lists that call for each second-tier width
    // (none, 1, 2, 4, 8 bits) and for varints of many bytes: every count
    // comes back, by lookup and by Entries (which also gives each entry's
    // kept bits and the range's ETag); the exact index's Entries is its
    // Range and Meta.
    void compactCountTiers() {
        struct Mix {
            const char *name;
            std::uint64_t (*count)(std::mt19937_64 &);
        };
        const Mix mixes[] = {
            {"all ones", [](std::mt19937_64 &) { return std::uint64_t(1); }},
            {"ones and twos, a few threes",
             [](std::mt19937_64 &r) {
                 return std::uint64_t(r() % 100 < 50 ? 1 : r() % 50 ? 2 : 3);
             }},
            {"one to four",
             [](std::mt19937_64 &r) {
                 const std::uint64_t p = r() % 100;
                 return std::uint64_t(p < 50 ? 1 : p < 75 ? 2 : p < 90 ? 3 : 4);
             }},
            {"ones, else 2 to 17",
             [](std::mt19937_64 &r) { return std::uint64_t(r() % 10 < 6 ? 1 : 2 + r() % 16); }},
            {"ones, else 2 to 200",
             [](std::mt19937_64 &r) { return std::uint64_t(r() % 10 < 6 ? 1 : 2 + r() % 199); }},
            {"heavy tail, some of 2^40",
             [](std::mt19937_64 &r) {
                 const double u = double(r() >> 11) * 0x1.0p-53;
                 return r() % 50 == 0 ? (std::uint64_t(1) << 40) + r() % 1000
                                      : std::uint64_t(std::pow(1.0 - u, -1.0 / 1.1));
             }},
        };
        std::set<unsigned> secondTiers;
        for (const Mix &mix : mixes) {
            std::mt19937_64 random(7);
            // About 3,000 hashes in range 0 (its bucket first in the file), a few elsewhere.
            std::vector<Entry> list = RandomList(3100, HashKind::Sha1, 99);
            for (std::size_t i = 0; i < 3000; ++i)
                list[i].hash[0] = list[i].hash[1] = 0, list[i].hash[2] &= 0x0f;
            std::sort(list.begin(), list.end(), Less);
            list.erase(std::unique(list.begin(), list.end(),
                                   [](const Entry &a, const Entry &b) { return a.hash == b.hash; }),
                       list.end());
            for (Entry &entry : list)
                entry.count = mix.count(random);
            const auto file = Path("tiers.idx");
            BuildRanges(list, file, HashKind::Sha1, 32);
            // Bucket 0's widths: after its check (4), n (2 bytes), the ETag
            // ("\"00000\"", 1 + 7), Last-Modified (1) and h (1).
            const std::string bytes = ReadFile(file);
            secondTiers.insert(std::uint8_t(bytes[CompactDataStart + 4 + 2 + 8 + 1 + 1]) >> 4);

            const Index index = Index::Open(file);
            const CompactAnswers answers(list, 32);
            std::size_t wrong = 0;
            for (const Entry &entry : list)
                wrong += index.Lookup(entry.hash) != answers.countOf.at(KeptKey(entry.hash, 32));
            QVERIFY2(wrong == 0, mix.name);
            std::vector<Entry> kept;
            QCOMPARE(index.Entries(0, kept).etag, std::string("\"00000\""));
            QVERIFY2(kept.size() + answers.merged >= 3000 - 5, mix.name);
            for (const Entry &entry : kept) {
                const auto at = answers.countOf.find(KeptKey(entry.hash, 32));
                wrong += at == answers.countOf.end() || at->second != entry.count ||
                         KeptKey(entry.hash, 32) << (44 - 32) !=
                             [&] {
                                 std::uint64_t first = 0;
                                 for (int i = 0; i < 8; ++i)
                                     first = first << 8 | entry.hash[std::size_t(i)];
                                 return first;
                             }() ||
                         std::any_of(entry.hash.begin() + 8, entry.hash.end(),
                                     [](std::uint8_t b) { return b != 0; });
            }
            QVERIFY2(wrong == 0, mix.name);
            QVERIFY(index.VerifyChecksum());
        }
        QCOMPARE(secondTiers, (std::set<unsigned>{0, 1, 2, 4, 8}));

        const auto list = RandomList(2000, HashKind::Sha1, 5);
        BuildRanges(list, Path("exact.idx"), HashKind::Sha1, 0);
        const Index exact = Index::Open(Path("exact.idx"));
        std::vector<Entry> entries;
        for (const std::uint32_t prefix : {PrefixOf(list[0].hash), PrefixCount - 1}) {
            const RangeMeta meta = exact.Entries(prefix, entries);
            QCOMPARE(meta.etag, exact.Meta(prefix).etag);
            const std::vector<Entry> range = exact.Range(prefix);
            QVERIFY(std::equal(entries.begin(), entries.end(), range.begin(), range.end(),
                               [](const Entry &a, const Entry &b) {
                                   return a.hash == b.hash && a.count == b.count;
                               }));
        }
    }

    // Listed hashes that agree in all kept bits become one entry with the
    // largest count, however they were written; the header counts them.
    void compactMergesEntries_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("from text") << "text";
        QTest::newRow("by ranges") << "ranges";
        QTest::newRow("from an exact index") << "exact";
    }
    void compactMergesEntries() {
        QFETCH(QString, how);
        // The first three agree in their first 52 bits (prefix and 32 kept
        // bits), the fourth differs in the last kept bit, the fifth in another range.
        const std::vector<Entry> list = {
            {HashOf("ABCDE1234567800000000000000000000000000A"), 5},
            {HashOf("ABCDE12345678000000000000000000000000B00"), 9},
            {HashOf("ABCDE12345678FFFFFFFFFFFFFFFFFFFFFFFFFFF"), 2},
            {HashOf("ABCDE12345679000000000000000000000000000"), 7},
            {HashOf("ABCDF12345678000000000000000000000000000"), 1},
        };
        const auto file = Path("merged.idx");
        if (how == "text") {
            BuildText(TextOf(list, HashKind::Sha1), file, HashKind::Sha1, false, 0, 32);
        } else if (how == "ranges") {
            BuildRanges(list, file, HashKind::Sha1, 32);
        } else {
            BuildText(TextOf(list, HashKind::Sha1), Path("exact.idx"), HashKind::Sha1);
            BuildCompact(Index::Open(Path("exact.idx")), file, 32);
        }
        const Index index = Index::Open(file);
        QCOMPARE(index.EntryCount(), std::uint64_t(3));
        QCOMPARE(index.MergedCount(), std::uint64_t(2));
        for (std::size_t i = 0; i < 3; ++i)
            QCOMPARE(index.Lookup(list[i].hash), std::optional<std::uint64_t>(9));
        QCOMPARE(index.Lookup(list[3].hash), std::optional<std::uint64_t>(7));
        QCOMPARE(index.Lookup(list[4].hash), std::optional<std::uint64_t>(1));
        QCOMPARE(index.Lookup(HashOf("ABCDE12345677FFFFFFFFFFFFFFFFFFFFFFFFFFF")), std::nullopt);
    }

    // Absent hashes are found as often as the formula says: at 12 kept bits
    // a million of them meet about 230 false alarms, where one in a million
    // would mean a wrong formula. The count lies within five standard
    // deviations of the expected one (a binomial count).
    void compactFalseAlarmRate() {
        const auto list = RandomList(1'000'000, HashKind::Sha1, 4711);
        BuildText(TextOf(list, HashKind::Sha1), Path("rate.idx"), HashKind::Sha1, false, 0, 12);
        const Index index = Index::Open(Path("rate.idx"));
        std::set<Hash> listed;
        for (const Entry &entry : list)
            listed.insert(entry.hash);
        std::mt19937_64 random(99);
        std::uint64_t absent = 0, found = 0;
        while (absent < 1'000'000) {
            Hash hash{};
            for (std::uint8_t &byte : hash)
                byte = std::uint8_t(random());
            if (listed.count(hash))
                continue;
            ++absent;
            found += index.Lookup(hash).has_value();
        }
        const double expected = index.FalseAlarmRate() * double(absent);
        QVERIFY2(expected > 200 && expected < 250, qPrintable(QString::number(expected)));
        QVERIFY2(std::abs(double(found) - expected) <= 5 * std::sqrt(expected),
                 qPrintable(QString("%1 found, %2 expected").arg(found).arg(expected)));
    }

    // A compact index written from an exact one is the file a build from the
    // same list writes, byte for byte: from text, and from ranges with their
    // ETags; compacting a compact index or with bad bits is refused.
    void compactFromExact_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<unsigned>("keptBits");
        QTest::addColumn<bool>("byRanges");
        QTest::newRow("SHA-1, 32 bits, text") << int(HashKind::Sha1) << 32u << false;
        QTest::newRow("NTLM, 24 bits, text") << int(HashKind::Ntlm) << 24u << false;
        QTest::newRow("SHA-1, 12 bits, ranges") << int(HashKind::Sha1) << 12u << true;
        QTest::newRow("NTLM, 40 bits, ranges") << int(HashKind::Ntlm) << 40u << true;
    }
    void compactFromExact() {
        QFETCH(int, kind);
        QFETCH(unsigned, keptBits);
        QFETCH(bool, byRanges);
        const auto hashKind = HashKind(kind);
        const auto list = RandomList(60'000, hashKind, keptBits);
        if (byRanges) {
            BuildRanges(list, Path("exact.idx"), hashKind, 0);
            BuildRanges(list, Path("built.idx"), hashKind, keptBits);
        } else {
            BuildText(TextOf(list, hashKind), Path("exact.idx"), hashKind);
            BuildText(TextOf(list, hashKind), Path("built.idx"), hashKind, false, 0, keptBits);
        }
        const Index exact = Index::Open(Path("exact.idx"));
        std::vector<std::uint32_t> progress;
        BuildCompact(exact, Path("converted.idx"), keptBits,
                     [&](std::uint32_t done) { progress.push_back(done); });
        QVERIFY(ReadFile(Path("converted.idx")) == ReadFile(Path("built.idx")));
        QVERIFY(std::is_sorted(progress.begin(), progress.end()));
        QCOMPARE(progress.back(), PrefixCount);

        // Over the exact index itself: the open one reads on from its old inode.
        BuildCompact(exact, Path("exact.idx"), keptBits);
        QVERIFY(ReadFile(Path("exact.idx")) == ReadFile(Path("built.idx")));
        QCOMPARE(exact.Lookup(list.front().hash), std::optional(list.front().count));

        QVERIFY_THROWS_EXCEPTION(IndexError,
                                 BuildCompact(Index::Open(Path("built.idx")), Path("x.idx"), 32));
        for (const unsigned bad : {0u, KeptBitsMin - 1, KeptBitsMax + 1})
            QVERIFY_THROWS_EXCEPTION(IndexError, BuildCompact(exact, Path("x.idx"), bad));
        // A damaged bucket of the exact index stops the conversion.
        BuildText(TextOf(list, hashKind), Path("damaged.idx"), hashKind);
        FlipBit(Path("damaged.idx"), std::filesystem::file_size(Path("damaged.idx")) - 20, 3);
        QVERIFY_THROWS_EXCEPTION(IndexError,
                                 BuildCompact(Index::Open(Path("damaged.idx")), Path("x.idx"), 32));
        QVERIFY(!std::filesystem::exists(Path("x.idx")));
    }

    // A compact file cut anywhere or with a flipped bit outside its buckets
    // does not open; a flipped bit in a bucket before its first use makes
    // that bucket's answers right or an IndexError, never a wrong count or
    // a hash found that the unchanged bucket does not hold, and the
    // whole-file check fails; so does a flipped bit in the table, for the
    // ranges it bounds. A file that says compact but holds no compact form
    // is refused too, and one of the first compact format with a hint.
    void damagedCompactRefused() {
        const auto list = RandomList(300, HashKind::Sha1, 12);
        const auto file = Path("flip.idx");
        BuildRanges(list, file, HashKind::Sha1, 32);
        const std::string bytes = ReadFile(file);
        for (const std::size_t keep :
             {std::size_t(0), std::size_t(100), HeaderBytes, RangeStarts, CompactDataStart - 8,
              bytes.size() - 100, bytes.size() - 1}) {
            WriteFile(Path("cut.idx"), bytes.substr(0, keep));
            QVERIFY_THROWS_EXCEPTION(IndexError, Index::Open(Path("cut.idx")));
        }
        for (std::uint64_t at : {8, 12, 13, 14, 16, 68, 75, 120}) {
            FlipBit(file, at, 0);
            QVERIFY_THROWS_EXCEPTION(IndexError, Index::Open(file));
            FlipBit(file, at, 0);
        }
        FlipBit(file, bytes.size() - 3, 2);
        QVERIFY_THROWS_EXCEPTION(IndexError, Index::Open(file));
        FlipBit(file, bytes.size() - 3, 2);

        // One open serves all flips of a bucket (a shared mapping sees them),
        // as long as the bucket is not used intact in between.
        const auto little = [&bytes](std::size_t at, int size) {
            std::uint64_t v = 0;
            for (int b = size - 1; b >= 0; --b)
                v = v << 8 | std::uint8_t(bytes[at + std::size_t(b)]);
            return v;
        };
        const auto tocEntry = [&](std::uint32_t i) {
            const std::uint64_t group = little(GroupStarts + 8 * (i / 256), 8);
            return i % 256 == 0 ? group : group + little(RangeStarts + 4 * std::size_t(i), 4);
        };
        std::size_t misled = 0, unnoticed = 0, refused = 0;
        ForEachRange(list, [&](std::uint32_t prefix, std::span<const Entry> range) {
            const Index index = Index::Open(file);
            for (std::uint64_t at = tocEntry(prefix); at < tocEntry(prefix + 1); ++at) {
                FlipBit(file, at, int(at % 8));
                for (const Entry &entry : range) {
                    try {
                        misled += index.Lookup(entry.hash) != entry.count;
                        misled += index.Lookup(FlippedAt(entry.hash, 51)).has_value();
                    } catch (const IndexError &) {
                        ++refused;
                    }
                }
                if (at % 16 == 0)
                    unnoticed += index.VerifyChecksum();
                FlipBit(file, at, int(at % 8));
            }
        });
        QCOMPARE(misled, std::size_t(0));
        QCOMPARE(unnoticed, std::size_t(0));
        QVERIFY(refused > 0);

        // Every bit of the table entries that bound a few ranges, of both
        // levels (a group's start, a range's start in its group), flipped in
        // turn: the ranges around answer right or fail.
        misled = refused = 0;
        const std::uint32_t middle = PrefixOf(list[list.size() / 2].hash);
        const std::size_t tableBytes[] = {
            GroupStarts + 8 * (middle / 256), GroupStarts + 8 * (middle / 256 + 1),
            RangeStarts + 4 * std::size_t(middle), RangeStarts + 4 * std::size_t(middle + 1),
            GroupStarts + 8 * (PrefixCount / 256)};
        for (const std::size_t first : tableBytes) {
            const std::size_t size = first < RangeStarts ? 8 : 4;
            for (std::size_t at = first; at < first + size; ++at)
                for (int bit = 0; bit < 8; ++bit) {
                    FlipBit(file, at, bit);
                    const Index index = Index::Open(file);
                    for (const Entry &entry : list) {
                        try {
                            misled += index.Lookup(entry.hash) != entry.count;
                        } catch (const IndexError &) {
                            ++refused;
                        }
                    }
                    if (std::size_t(bit) == at % 8) // the whole file's check: once a byte
                        unnoticed += index.VerifyChecksum();
                    FlipBit(file, at, bit);
                }
        }
        QCOMPARE(misled, std::size_t(0));
        QCOMPARE(unnoticed, std::size_t(0));
        QVERIFY(refused > 0);

        // An exact index relabelled compact, and one of the first compact
        // format, their header checksums made right.
        BuildText(TextOf(list, HashKind::Sha1), Path("exact.idx"), HashKind::Sha1);
        for (const auto &[version, says] :
             {std::pair{3, "unbekannte Form"}, std::pair{2, "früheren Format (2); bitte neu"}}) {
            std::string exact = ReadFile(Path("exact.idx"));
            exact[8] = char(version);
            auto *header = reinterpret_cast<std::uint8_t *>(exact.data());
            format::Store64(header + 120, 0);
            format::Store64(header + 120, format::ChecksumOf({header, HeaderBytes}));
            WriteFile(Path("relabelled.idx"), exact);
            try {
                Index::Open(Path("relabelled.idx"));
                QFAIL("opened an exact index as a compact one");
            } catch (const IndexError &e) {
                QVERIFY2(QString::fromUtf8(e.what()).contains(QString::fromUtf8(says)), e.what());
            }
        }
    }

    // ---- a password's digest, UTF-8, hex digits, the default index path

    void md4_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("digest");
        QTest::newRow("empty") << QByteArray("") << QByteArray("31d6cfe0d16ae931b73c59d7e0c089c0");
        QTest::newRow("a") << QByteArray("a") << QByteArray("bde52cb31de33e46245e05fbdbd6fb24");
        QTest::newRow("abc") << QByteArray("abc") << QByteArray("a448017aaf21d8525fc10ae87aa6729d");
        QTest::newRow("message digest")
            << QByteArray("message digest") << QByteArray("d9130a8164549fe818874806e1c7014b");
        QTest::newRow("alphabet") << QByteArray("abcdefghijklmnopqrstuvwxyz")
                                  << QByteArray("d79e1c308aa5bbcdeea8ed63df412da9");
        QTest::newRow("letters and digits")
            << QByteArray("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")
            << QByteArray("043f8582f241db351ce627e153e7f0e4");
        QTest::newRow("eight times 1234567890") << QByteArray("1234567890").repeated(8)
                                                << QByteArray("e33b4ddc9c38f2199c3e7b164fcc0536");
    }

    // The test vectors of RFC 1320.
    void md4() {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, digest);
        const auto computed =
            Md4(reinterpret_cast<const std::uint8_t *>(text.constData()), std::size_t(text.size()));
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(computed.data()), 16).toHex(), digest);
    }

    // Every length across the padding's edges (55, 56, 63, 64, 119, 120 ...)
    // as Qt's own MD4 has it.
    void md4AtEveryLength() {
        QByteArray text;
        for (int length = 0; length <= 200; ++length) {
            const auto computed = Md4(reinterpret_cast<const std::uint8_t *>(text.constData()),
                                      std::size_t(text.size()));
            QCOMPARE(QByteArray(reinterpret_cast<const char *>(computed.data()), 16),
                     QCryptographicHash::hash(text, QCryptographicHash::Md4));
            text += char('a' + length % 26);
        }
    }

    void sha1_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("digest");
        QTest::newRow("empty") << QByteArray("")
                               << QByteArray("da39a3ee5e6b4b0d3255bfef95601890afd80709");
        QTest::newRow("abc") << QByteArray("abc")
                             << QByteArray("a9993e364706816aba3e25717850c26c9cd0d89d");
        QTest::newRow("two blocks")
            << QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")
            << QByteArray("84983e441c3bd26ebaae4aa1f95129e5e54670f1");
        QTest::newRow("a million a")
            << QByteArray(1'000'000, 'a') << QByteArray("34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    }

    // The test vectors of FIPS 180.
    void sha1() {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, digest);
        QCOMPARE(QByteArray::fromStdString(HexOf(Sha1Of(text.toStdString()), HashKind::Sha1)),
                 digest.toUpper());
    }

    // Every length across the padding's edges, as Qt's own SHA-1 has it.
    void sha1AtEveryLength() {
        QByteArray text;
        for (int length = 0; length <= 200; ++length) {
            const Hash computed = Sha1Of(text.toStdString());
            QCOMPARE(QByteArray(reinterpret_cast<const char *>(computed.data()), 20),
                     QCryptographicHash::hash(text, QCryptographicHash::Sha1));
            text += char(' ' + (length * 7) % 95);
        }
    }

    void digestOf_data() {
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<bool>("ntlm");
        QTest::addColumn<QByteArray>("digest");
        QTest::newRow("SHA-1") << QByteArray("password") << false
                               << QByteArray("5BAA61E4C9B93F3F0682250B6CF8331B7EE68FD8");
        QTest::newRow("NTLM") << QByteArray("password") << true
                              << QByteArray("8846F7EAEE8FB117AD06BDD830B7586C");
        const QString wide = QStringLiteral("Passwört😀"); // two- and four-byte UTF-8
        QTest::newRow("NTLM of UTF-16 with a surrogate pair")
            << wide.toUtf8() << true
            << QCryptographicHash::hash(
                   QByteArray(reinterpret_cast<const char *>(wide.utf16()), wide.size() * 2),
                   QCryptographicHash::Md4)
                   .toHex()
                   .toUpper();
    }

    // The digest fills the kind's leading bytes and zeroes the rest of the
    // caller's buffer.
    void digestOf() {
        QFETCH(QByteArray, password);
        QFETCH(bool, ntlm);
        QFETCH(QByteArray, digest);
        const HashKind kind = ntlm ? HashKind::Ntlm : HashKind::Sha1;
        Hash hash;
        hash.fill(0xEE);
        QVERIFY(DigestOf(kind, password.toStdString(), hash));
        QCOMPARE(QByteArray::fromStdString(HexOf(hash, kind)), digest);
        for (std::size_t i = HashBytes(kind); i < hash.size(); ++i)
            QCOMPARE(hash[i], std::uint8_t(0));
        if (!ntlm)
            QCOMPARE(HexOf(Sha1Of(password.toStdString()), kind), HexOf(hash, kind));
    }

    void utf8_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("empty") << QByteArray("") << true;
        QTest::newRow("two, three and four bytes") << QStringLiteral("ä€😀").toUtf8() << true;
        QTest::newRow("last before the surrogates") << QByteArray("\xED\x9F\xBF") << true;
        QTest::newRow("U+10FFFF") << QByteArray("\xF4\x8F\xBF\xBF") << true;
        QTest::newRow("lone continuation byte") << QByteArray("a\x80z") << false;
        QTest::newRow("cut short") << QByteArray("\xE2\x82") << false;
        QTest::newRow("overlong slash") << QByteArray("\xC0\xAF") << false;
        QTest::newRow("overlong three bytes") << QByteArray("\xE0\x80\xAF") << false;
        QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << false;
        QTest::newRow("beyond U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << false;
        QTest::newRow("five-byte lead") << QByteArray("\xF8\x88\x80\x80\x80") << false;
    }

    // NTLM needs UTF-16: for text that is not UTF-8 there is no NTLM digest,
    // and SHA-1 takes the bytes as they are.
    void utf8() {
        QFETCH(QByteArray, text);
        QFETCH(bool, valid);
        QCOMPARE(IsUtf8(text.toStdString()), valid);
        Hash hash;
        hash.fill(0xEE);
        QCOMPARE(DigestOf(HashKind::Ntlm, text.toStdString(), hash), valid);
        if (!valid)
            QCOMPARE(hash, Hash{});
        QVERIFY(DigestOf(HashKind::Sha1, text.toStdString(), hash));
        QCOMPARE(QByteArray::fromStdString(HexOf(hash, HashKind::Sha1)),
                 QCryptographicHash::hash(text, QCryptographicHash::Sha1).toHex().toUpper());
    }

    // Every byte value reads and writes as Qt's own hex codec has it.
    void hexTables() {
        for (int byte = 0; byte < 256; ++byte) {
            const QByteArray pair = QByteArray(1, char(byte)).toHex().toUpper();
            QCOMPARE(QByteArray(hex::Pairs.data() + 2 * byte, 2), pair);
            QCOMPARE(hex::Digits[byte & 0x0F], pair[1]);
            QCOMPARE(int(hex::Value(pair[0])), byte >> 4);
            QCOMPARE(int(hex::Value(pair[1])), byte & 0x0F);
            const bool digit = std::isxdigit(byte);
            QCOMPARE(hex::Value(char(byte)) != hex::NotHex, digit);
        }
    }

    void defaultIndexPath_data() {
        QTest::addColumn<QByteArray>("dataHome"); // a null array: unset
        QTest::addColumn<QByteArray>("home");
        QTest::addColumn<QString>("folder"); // empty: no default
        const QString home = QStringLiteral("/home/erika/.local/share/brenvik-lekmora/");
        QTest::newRow("absolute") << QByteArray("/srv/daten") << QByteArray("/home/erika")
                                  << QStringLiteral("/srv/daten/brenvik-lekmora/");
        QTest::newRow("relative is ignored")
            << QByteArray("daten") << QByteArray("/home/erika") << home;
        QTest::newRow("empty") << QByteArray("") << QByteArray("/home/erika") << home;
        QTest::newRow("unset") << QByteArray() << QByteArray("/home/erika") << home;
        QTest::newRow("relative, no HOME") << QByteArray("daten") << QByteArray() << QString();
        QTest::newRow("nothing set") << QByteArray() << QByteArray() << QString();
        QTest::newRow("empty HOME") << QByteArray() << QByteArray("") << QString();
    }

    // XDG_DATA_HOME when it is an absolute path (the XDG Base Directory
    // rules ignore a relative one), else ~/.local/share.
    void defaultIndexPath() {
        QFETCH(QByteArray, dataHome);
        QFETCH(QByteArray, home);
        QFETCH(QString, folder);
        ScopedEnvironment environment;
        environment.Set("HOME", home);
        environment.Set("XDG_DATA_HOME", dataHome);
        const auto expected = [&](const char *name) {
            return folder.isEmpty() ? QString() : folder + QLatin1String(name);
        };
        QCOMPARE(QString::fromStdString(DefaultIndexPath(HashKind::Sha1).string()),
                 expected("pwned-sha1.idx"));
        QCOMPARE(QString::fromStdString(DefaultIndexPath(HashKind::Ntlm).string()),
                 expected("pwned-ntlm.idx"));
    }
};

QTEST_GUILESS_MAIN(TestHashIndex)
#include "tst_hashindex.moc"
