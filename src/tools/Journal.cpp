#include "Journal.h"

#include "ToolError.h"

#include "hashindex/BitIO.h"
#include "sysio/TempFile.h"

#include <bit>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <system_error>
#include <zlib.h>

namespace indextool {

namespace {

constexpr std::uint32_t RecordMagic = 0x524A4B4C; // "LKJR" read as little-endian bytes
constexpr std::size_t FixedPart = 48;
constexpr std::size_t MaxMetaText = 1024;
constexpr std::size_t LongestRecord = FixedPart + 2 * MaxMetaText + 4;

std::uint32_t Crc(const void *data, std::size_t size, std::uint32_t crc = 0) {
    const auto *bytes = static_cast<const Bytef *>(data);
    while (size > 0) {
        const auto chunk = uInt(std::min<std::size_t>(size, 1u << 30));
        crc = std::uint32_t(crc32(crc, bytes, chunk));
        bytes += chunk;
        size -= chunk;
    }
    return crc;
}

void Put(std::vector<std::uint8_t> &out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(std::uint8_t(value >> (8 * i)));
}

std::uint64_t Get(const std::uint8_t *at, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = value << 8 | at[i];
    return value;
}

// A header value kept only when it can go back into a request header as it is.
std::string Storable(const std::string &text) {
    if (text.size() > MaxMetaText)
        return {};
    for (const char c : text) {
        if (c < 0x20 || c > 0x7E)
            return {};
    }
    return text;
}

std::string ReadSmallFile(const std::filesystem::path &file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Parses one record at `at` of `size` bytes; false when it is incomplete or
// damaged. `keptBits`: the form of the journal it was written to (0 exact).
bool ParseRecord(const std::uint8_t *at, std::size_t size, JournalRecord &record,
                 std::size_t &length, unsigned &keptBits) {
    if (size < FixedPart + 4 || Get(at, 4) != RecordMagic)
        return false;
    length = std::size_t(Get(at + 4, 4));
    if (length < FixedPart + 4 || length > LongestRecord || length > size)
        return false;
    if (Crc(at, length - 4) != Get(at + length - 4, 4))
        return false;
    record.prefix = std::uint32_t(Get(at + 8, 4));
    const auto state = at[12];
    keptBits = at[13];
    record.dataOffset = Get(at + 16, 8);
    record.dataLength = Get(at + 24, 8);
    record.entries = Get(at + 32, 8);
    record.dataCrc = std::uint32_t(Get(at + 40, 4));
    const auto etagLength = std::size_t(Get(at + 44, 2));
    const auto modifiedLength = std::size_t(Get(at + 46, 2));
    if (record.prefix >= hashindex::PrefixCount ||
        (state != std::uint8_t(RangeState::Fetched) &&
         state != std::uint8_t(RangeState::Unchanged)) ||
        FixedPart + etagLength + modifiedLength + 4 != length)
        return false;
    record.state = RangeState(state);
    const auto *text = reinterpret_cast<const char *>(at + FixedPart);
    record.meta.etag.assign(text, etagLength);
    record.meta.lastModified.assign(text + etagLength, modifiedLength);
    return true;
}

// A compact range's entries as a bit stream (bits::BitWriter's, as the
// index's): per entry the kept bits less those of the entry before (the
// first: less 0) as a Rice code with RiceBits low bits, then the count as an
// Elias gamma code. Sorted kept bits of n entries are about evenly spread
// over 2^keptBits, so this takes about as many bits as the compact index's
// Elias-Fano coding (keptBits - log2 n + 2 an entry) and its counts.
//
// The Rice code's low bits for `entries` kept values below 2^keptBits:
// about log2 of their mean distance.
unsigned RiceBits(unsigned keptBits, std::uint64_t entries) {
    const auto spread = unsigned(std::bit_width(entries));
    return keptBits > spread ? keptBits - spread : 0;
}

// The bits of one entry's codes: the step's high part in unary and its low
// bits, the count's width in unary and its bits below the highest.
std::uint64_t KeptEntryBits(std::uint64_t step, unsigned low, std::uint64_t count) {
    const auto countBits = unsigned(std::bit_width(count)) - 1;
    return (step >> low) + 1 + low + countBits + 1 + countBits;
}

void PutKeptEntry(hashindex::bits::BitWriter &bits, std::uint64_t step, unsigned low,
                  std::uint64_t count) {
    bits.Unary(step >> low);
    bits.Put(hashindex::bits::LowBitsOf(step, low), low);
    const auto countBits = unsigned(std::bit_width(count)) - 1;
    bits.Unary(countBits);
    bits.Put(hashindex::bits::LowBitsOf(count, countBits), countBits); // the highest is understood
}

// The hash of a compact entry: prefix, kept bits, then `tie` in bytes 8 to
// 15 (entries that agree in all kept bits stay apart and in order).
hashindex::Hash HashOfKept(std::uint32_t prefix, std::uint64_t kept, unsigned keptBits,
                           std::uint64_t tie) {
    hashindex::Hash hash = hashindex::bits::HashOfKept(prefix, kept, keptBits);
    hashindex::bits::StoreBigEndian64(hash.data() + 8, tie);
    return hash;
}

ToolError DamagedEntries(const std::filesystem::path &folder) {
    return ToolError(ExitInput, "Zwischenspeicher beschädigt (" + folder.string() +
                                    "); bitte den Lauf wiederholen.");
}

// The tool's words for a failed call on one of the work files.
sysio::Fd OpenWorkFile(const std::filesystem::path &path, int flags, const std::string &what) {
    sysio::Fd fd = sysio::Fd::Open(path, flags);
    if (!fd.Valid())
        ThrowSystemError(what + " lässt sich nicht öffnen: " + path.string());
    return fd;
}

void WriteAt(const sysio::Fd &fd, const void *data, std::size_t size, std::uint64_t offset) {
    if (!fd.WriteAllAt(data, size, offset))
        ThrowSystemError("Schreiben fehlgeschlagen");
}

std::span<const std::uint8_t> ReadAt(sysio::WindowReader &reader, std::uint64_t offset,
                                     std::size_t size) {
    std::span<const std::uint8_t> part;
    if (reader.Read(offset, size, part))
        return part;
    if (errno == 0)
        throw ToolError(ExitInput, "Lesen fehlgeschlagen: Datei kürzer als erwartet");
    ThrowSystemError("Lesen fehlgeschlagen");
}

std::uint64_t SizeOf(const sysio::Fd &fd) {
    std::uint64_t size = 0;
    if (!fd.Size(size))
        ThrowSystemError("Dateigröße nicht lesbar");
    return size;
}

void Truncate(const sysio::Fd &fd, std::uint64_t size) {
    if (!fd.Truncate(size))
        ThrowSystemError("Kürzen fehlgeschlagen");
}

void DataSync(const sysio::Fd &fd) {
    if (!fd.DataSync())
        ThrowSystemError("Schreiben auf die Platte fehlgeschlagen");
}

// The run file is written whole or not at all: a folder without it is begun anew.
void WriteRunFile(const std::filesystem::path &folder, const std::string &runSettings) {
    using Step = sysio::TempFile::Step;
    const std::filesystem::path temporary = folder / "run.tmp";
    sysio::TempFile run(folder / "run",
                        [&temporary](Step step, int error) {
                            errno = error;
                            switch (step) {
                            case Step::Write:
                                ThrowSystemError("Schreiben fehlgeschlagen");
                            case Step::Sync:
                                ThrowSystemError("Schreiben auf die Platte fehlgeschlagen");
                            case Step::Close:
                                ThrowSystemError("Schließen fehlgeschlagen");
                            case Step::Rename:
                                ThrowSystemError("In den Arbeitsordner lässt sich nicht schreiben");
                            default:
                                ThrowSystemError("Arbeitsordner lässt sich nicht öffnen: " +
                                                 temporary.string());
                            }
                        },
                        {.temporary = temporary, .durable = true});
    run.Append(runSettings.data(), runSettings.size());
    run.Commit();
}

} // namespace

std::filesystem::path WorkFolderOf(const std::filesystem::path &index) {
    std::filesystem::path folder = index;
    folder += ".part";
    return folder;
}

Journal::Journal(std::filesystem::path folder, hashindex::HashKind kind,
                 const std::string &runSettings, std::size_t window, unsigned keptBits)
    : FFolder(std::move(folder))
    , FKind(kind)
    , FStoredBytes(hashindex::HashBytes(kind) - 2)
    , FKeptBits(keptBits)
    , FJournalReader(FJournal, window)
    , FRangesReader(FRanges, window)
    , FRecordAt(hashindex::PrefixCount, Missing) {
    if (keptBits != 0 && (keptBits < hashindex::KeptBitsMin || keptBits > hashindex::KeptBitsMax))
        throw ToolError(ExitUsage, "Ein kompakter Index behält " +
                                       std::to_string(hashindex::KeptBitsMin) + " bis " +
                                       std::to_string(hashindex::KeptBitsMax) +
                                       " Bits nach dem Präfix");
    std::error_code error;
    std::filesystem::create_directories(FFolder, error);
    if (error)
        throw ToolError(ExitInput,
                        "Der Arbeitsordner lässt sich nicht anlegen: " + FFolder.string() + ": " +
                            sysio::SystemErrorText(error.value()));
    const auto runFile = FFolder / "run";
    if (std::filesystem::exists(runFile)) {
        if (ReadSmallFile(runFile) != runSettings)
            throw ToolError(ExitInput,
                            "Im Arbeitsordner " + FFolder.string() +
                                " liegt ein unterbrochener Lauf mit anderen Einstellungen. "
                                "Mit denselben Einstellungen fortsetzen oder den Ordner löschen.");
    } else {
        // A folder without its run file never got past its start: begin anew.
        std::filesystem::remove(FFolder / "journal", error);
        std::filesystem::remove(FFolder / "ranges", error);
        WriteRunFile(FFolder, runSettings);
    }
    FJournal = OpenWorkFile(FFolder / "journal", O_RDWR | O_CREAT, "Journal");
    FRanges = OpenWorkFile(FFolder / "ranges", O_RDWR | O_CREAT, "Zwischenspeicher");
    Load();
}

void Journal::Load() {
    const std::uint64_t size = SizeOf(FJournal);
    const std::uint64_t rangesSize = SizeOf(FRanges);
    std::uint64_t at = 0;
    std::uint64_t dataEnd = 0;
    while (at < size) {
        const std::span<const std::uint8_t> bytes = ReadAt(
            FJournalReader, at, std::size_t(std::min<std::uint64_t>(LongestRecord, size - at)));
        JournalRecord record;
        std::size_t length = 0;
        unsigned keptBits = 0;
        if (!ParseRecord(bytes.data(), bytes.size(), record, length, keptBits))
            break;
        // A sound record of the other form: the run file was put there from
        // another run. Nothing of it is read as this run's, nor cut off.
        if (keptBits != FKeptBits)
            throw ToolError(ExitInput, "Im Arbeitsordner " + FFolder.string() +
                                           " liegt ein Journal eines Laufs mit anderer Form des "
                                           "Index (genau oder kompakt). Den Ordner löschen.");
        // Entries are appended in the order of their records and before them.
        if (record.dataOffset != dataEnd || record.dataOffset + record.dataLength > rangesSize)
            break;
        dataEnd += record.dataLength;
        if (FRecordAt[record.prefix] == Missing)
            ++FCount;
        FRecordAt[record.prefix] = at;
        at += length;
    }
    // What follows the last good record is a torn write: cut it off.
    if (at != size)
        Truncate(FJournal, at);
    if (dataEnd != rangesSize)
        Truncate(FRanges, dataEnd);
    FJournalEnd = at;
    FRangesEnd = dataEnd;
    FLoaded = FCount;
    FLoadedRangesEnd = dataEnd;
    FJournalReader.Forget(); // it may hold a tail that was cut off and is written anew
    FRangesReader.Forget();
}

std::uint32_t Journal::VerifyEarlierRun(const std::function<void(std::uint64_t bytes)> &progress) {
    std::uint32_t dropped = 0;
    std::uint64_t checked = 0;
    for (std::uint32_t prefix = 0; prefix < hashindex::PrefixCount; ++prefix) {
        if (FRecordAt[prefix] == Missing || FRecordAt[prefix] >= FJournalEnd)
            continue;
        const JournalRecord record = Record(prefix);
        if (record.state != RangeState::Fetched || record.dataOffset >= FLoadedRangesEnd)
            continue;
        const std::span<const std::uint8_t> data = Entries(record);
        checked += record.dataLength;
        if (Crc(data.data(), data.size()) != record.dataCrc) {
            FRecordAt[prefix] = Missing;
            --FCount;
            --FLoaded;
            ++dropped;
        }
        if (progress)
            progress(checked);
    }
    return dropped;
}

void Journal::Append(std::uint32_t prefix, RangeState state,
                     std::span<const hashindex::Entry> entries, const hashindex::RangeMeta &meta) {
    // Entries: the hash without its first two bytes, then the count as
    // LEB128; compact: the bit stream of PutKeptEntry.
    FScratch.clear();
    if (FKeptBits == 0) {
        for (const hashindex::Entry &entry : entries) {
            FScratch.insert(FScratch.end(), entry.hash.begin() + 2,
                            entry.hash.begin() + 2 + std::ptrdiff_t(FStoredBytes));
            hashindex::bits::AppendVarint(FScratch, entry.count);
        }
    } else {
        // The stream's length first, so that it is written in place a word at
        // a time; the checks come with it.
        const unsigned low = RiceBits(FKeptBits, entries.size());
        std::uint64_t streamBits = 0, previous = 0;
        for (const hashindex::Entry &entry : entries) {
            const std::uint64_t kept = hashindex::bits::KeptOf(entry.hash, FKeptBits);
            if (kept < previous)
                throw ToolError(ExitInput, "Bereich nicht aufsteigend sortiert");
            if (entry.count == 0)
                throw ToolError(ExitInput, "Eintrag mit Anzahl 0");
            streamBits += KeptEntryBits(kept - previous, low, entry.count);
            previous = kept;
        }
        const auto streamBytes = std::size_t((streamBits + 7) / 8);
        FScratch.resize(streamBytes + 8); // the writer stores whole words
        hashindex::bits::BitWriter bits(FScratch.data());
        previous = 0;
        for (const hashindex::Entry &entry : entries) {
            const std::uint64_t kept = hashindex::bits::KeptOf(entry.hash, FKeptBits);
            PutKeptEntry(bits, kept - previous, low, entry.count);
            previous = kept;
        }
        bits.Finish();
        FScratch.resize(streamBytes);
    }
    const std::uint64_t dataOffset = FRangesEnd;
    const std::uint64_t dataLength = FScratch.size();
    const std::uint32_t dataCrc = Crc(FScratch.data(), FScratch.size());
    if (dataLength > 0)
        WriteAt(FRanges, FScratch.data(), FScratch.size(), dataOffset);

    const std::string etag = Storable(meta.etag);
    const std::string modified = Storable(meta.lastModified);
    std::vector<std::uint8_t> record;
    record.reserve(FixedPart + etag.size() + modified.size() + 4);
    const std::size_t length = FixedPart + etag.size() + modified.size() + 4;
    Put(record, RecordMagic, 4);
    Put(record, length, 4);
    Put(record, prefix, 4);
    Put(record, std::uint8_t(state), 1);
    Put(record, FKeptBits, 1); // 0 in an exact journal, as before the compact form
    Put(record, 0, 2);
    Put(record, dataOffset, 8);
    Put(record, dataLength, 8);
    Put(record, entries.size(), 8);
    Put(record, dataCrc, 4);
    Put(record, etag.size(), 2);
    Put(record, modified.size(), 2);
    record.insert(record.end(), etag.begin(), etag.end());
    record.insert(record.end(), modified.begin(), modified.end());
    Put(record, Crc(record.data(), record.size()), 4);
    WriteAt(FJournal, record.data(), record.size(), FJournalEnd);

    if (FRecordAt[prefix] == Missing)
        ++FCount;
    FRecordAt[prefix] = FJournalEnd;
    FJournalEnd += record.size();
    FRangesEnd += dataLength;
}

void Journal::Sync() {
    // Entries first: a record on the disk never points at entries that are not.
    DataSync(FRanges);
    DataSync(FJournal);
    // Both files grow by the list's size; only the index needs them again.
    FRanges.DropCached(FRangesUncached, FRangesEnd - FRangesUncached);
    FJournal.DropCached(FJournalUncached, FJournalEnd - FJournalUncached);
    FRangesUncached = FRangesEnd;
    FJournalUncached = FJournalEnd;
}

JournalRecord Journal::Record(std::uint32_t prefix) {
    const std::uint64_t at = FRecordAt[prefix];
    if (at == Missing)
        throw ToolError(ExitInput, "Journal: Bereich fehlt");
    const std::span<const std::uint8_t> bytes = ReadAt(
        FJournalReader, at, std::size_t(std::min<std::uint64_t>(LongestRecord, FJournalEnd - at)));
    JournalRecord record;
    std::size_t parsed = 0;
    unsigned keptBits = 0;
    if (!ParseRecord(bytes.data(), bytes.size(), record, parsed, keptBits) ||
        record.prefix != prefix || keptBits != FKeptBits)
        throw ToolError(ExitInput, "Journal beschädigt: " + FFolder.string());
    return record;
}

std::span<const std::uint8_t> Journal::Entries(const JournalRecord &record) {
    if (record.dataLength == 0)
        return {};
    if (record.dataOffset > FRangesEnd || record.dataLength > FRangesEnd - record.dataOffset)
        throw DamagedEntries(FFolder);
    return ReadAt(FRangesReader, record.dataOffset, std::size_t(record.dataLength));
}

void Journal::ReadEntries(const JournalRecord &record, std::vector<hashindex::Entry> &out) {
    out.clear();
    const auto damaged = [this] { return DamagedEntries(FFolder); };
    const std::span<const std::uint8_t> data = Entries(record);
    if (Crc(data.data(), data.size()) != record.dataCrc)
        throw damaged();
    if (FKeptBits != 0) {
        ReadKeptEntries(record, data, out);
        return;
    }
    out.reserve(std::size_t(record.entries));
    std::size_t at = 0;
    while (at < data.size()) {
        hashindex::Entry entry;
        if (data.size() - at < FStoredBytes)
            throw damaged();
        entry.hash[0] = std::uint8_t(record.prefix >> 12);
        entry.hash[1] = std::uint8_t(record.prefix >> 4);
        std::memcpy(entry.hash.data() + 2, data.data() + at, FStoredBytes);
        at += FStoredBytes;
        const std::uint8_t *varint = data.data() + at;
        if (!hashindex::bits::GetVarint(varint, data.data() + data.size(), entry.count))
            throw damaged();
        at = std::size_t(varint - data.data());
        out.push_back(entry);
    }
    if (out.size() != record.entries)
        throw damaged();
}

void Journal::ReadKeptEntries(const JournalRecord &record, std::span<const std::uint8_t> data,
                              std::vector<hashindex::Entry> &out) {
    // At most 8 bits of the stream an entry can hold: more entries than that
    // is a damaged record, not a reason to reserve memory.
    if (record.entries > data.size() * 8)
        throw DamagedEntries(FFolder);
    out.reserve(std::size_t(record.entries));
    hashindex::bits::BitReader bits(data);
    const unsigned low = RiceBits(FKeptBits, record.entries);
    const std::uint64_t end = std::uint64_t(1) << FKeptBits;
    std::uint64_t kept = 0, tie = 0;
    for (std::uint64_t i = 0; i < record.entries; ++i) {
        std::uint64_t high = 0, step = 0, countBits = 0, count = 0;
        if (!bits.Unary(end >> low, high) || !bits.Get(low, step) || !bits.Unary(63, countBits) ||
            !bits.Get(unsigned(countBits), count))
            throw DamagedEntries(FFolder);
        step |= high << low;
        if (step >= end - kept)
            throw DamagedEntries(FFolder);
        tie = step == 0 && i > 0 ? tie + 1 : 0;
        kept += step;
        out.push_back({HashOfKept(record.prefix, kept, FKeptBits, tie),
                       (std::uint64_t(1) << countBits) | count});
    }
    if (!bits.AtEnd())
        throw DamagedEntries(FFolder);
}

void Journal::Remove(const std::filesystem::path &folder) {
    std::error_code error;
    std::filesystem::remove_all(folder, error);
}

} // namespace indextool
