#pragma once

// The work folder of a download or refresh, beside the index (INDEX.part/):
//   run      what the run fetches (written once; a folder of another run is
//            not mixed in)
//   ranges   the entries of every fetched range, binary, appended
//   journal  one record per finished range, appended after its entries:
//            {prefix, kind, where its entries are, entries, CRC-32 of them,
//            ETag, Last-Modified}, each record closed by a CRC-32 of its own
// A download into a compact index keeps per hash only what that index needs:
// the kept bits after the prefix (the difference to the entry before, Rice
// coded) and the count (Elias gamma), about as many bytes as the compact
// index takes. Its records carry the kept bits, so neither form is ever read
// as the other.
// After a crash (even kill -9) the records are read back; a torn or damaged
// tail is cut off, and only ranges without a record are fetched again.

#include "hashindex/HashIndex.h"

#include "sysio/Fd.h"
#include "sysio/WindowReader.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace indextool {

enum class RangeState : std::uint8_t {
    Fetched = 1,   // the entries are in the ranges file
    Unchanged = 2, // refresh: the server answered 304, the old index holds the range
};

struct JournalRecord {
    std::uint32_t prefix = 0;
    RangeState state = RangeState::Fetched;
    std::uint64_t dataOffset = 0;
    std::uint64_t dataLength = 0;
    std::uint64_t entries = 0;
    std::uint32_t dataCrc = 0;
    hashindex::RangeMeta meta;
};

class Journal {
public:
    // Bytes read at a time from each file (the records and the entries).
    static constexpr std::size_t DefaultWindow = std::size_t(2) << 20;

    // Opens the folder or starts it. A folder left by a run with other
    // settings throws ToolError: nothing of it is mixed into this run. Both
    // files are read in windows of `window` bytes, so the memory a journal
    // takes stays the same for any list. `keptBits` 0 keeps whole hashes
    // (an exact index); else the journal of a compact index of these bits
    // (hashindex::KeptBitsMin to KeptBitsMax), whose runSettings say so.
    Journal(std::filesystem::path folder, hashindex::HashKind kind, const std::string &runSettings,
            std::size_t window = DefaultWindow, unsigned keptBits = 0);
    Journal(const Journal &) = delete; // its readers hold on to its descriptors
    Journal &operator=(const Journal &) = delete;

    // Ranges with a record; loaded from an earlier run, if any.
    std::uint32_t Count() const { return FCount; }
    std::uint32_t LoadedFromEarlierRun() const { return FLoaded; }
    bool Has(std::uint32_t prefix) const { return FRecordAt[prefix] != Missing; }

    // Reads the entries of every record of an earlier run once and forgets
    // those whose checksum fails (a crash of the machine can leave pages
    // unwritten). Returns how many were dropped.
    std::uint32_t VerifyEarlierRun(const std::function<void(std::uint64_t bytes)> &progress);

    void Append(std::uint32_t prefix, RangeState state, std::span<const hashindex::Entry> entries,
                const hashindex::RangeMeta &meta);
    // Flushes both files to the disk; called now and then and at the end.
    // What is on the disk then leaves the system's cache: it is read once
    // more, when the index is written.
    void Sync();

    JournalRecord Record(std::uint32_t prefix);
    // The record's entries; throws ToolError when they do not match its
    // checksum. In a compact journal each entry is the hash with its prefix
    // and kept bits, zeros after them but for a running number in bytes 8 to
    // 15 that tells apart listed hashes agreeing in all kept bits: sorted and
    // unique as IndexBuilder takes them, and merged by it as the text builder
    // merges them.
    void ReadEntries(const JournalRecord &record, std::vector<hashindex::Entry> &out);

    // Bytes held for reading the files back (both windows).
    std::size_t ReadBuffersHeld() const { return FJournalReader.Held() + FRangesReader.Held(); }

    // Removes the folder (after the index has been committed).
    static void Remove(const std::filesystem::path &folder);

private:
    static constexpr std::uint64_t Missing = ~std::uint64_t(0);

    void Load();
    void ReadKeptEntries(const JournalRecord &record, std::span<const std::uint8_t> data,
                         std::vector<hashindex::Entry> &out);
    std::span<const std::uint8_t> Entries(const JournalRecord &record);

    std::filesystem::path FFolder;
    hashindex::HashKind FKind;
    std::size_t FStoredBytes; // hash bytes kept per entry (the first two follow from the prefix)
    unsigned FKeptBits;       // 0: whole hashes; else the bits of a compact index
    sysio::Fd FJournal;
    sysio::Fd FRanges;
    sysio::WindowReader FJournalReader;
    sysio::WindowReader FRangesReader;
    std::uint64_t FJournalEnd = 0;
    std::uint64_t FRangesEnd = 0;
    std::uint64_t FJournalUncached = 0; // synced and out of the cache before these
    std::uint64_t FRangesUncached = 0;
    std::vector<std::uint64_t> FRecordAt; // journal offset of each prefix's record
    std::uint32_t FCount = 0;
    std::uint32_t FLoaded = 0;
    std::uint64_t FLoadedRangesEnd = 0;
    std::vector<std::uint8_t> FScratch;
};

// The folder of an index's download: "INDEX.part" beside it.
std::filesystem::path WorkFolderOf(const std::filesystem::path &index);

} // namespace indextool
