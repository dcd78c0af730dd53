#pragma once

// The work folder of a download or refresh, beside the index (INDEX.part/):
//   run      what the run fetches (written once; a folder of another run is
//            not mixed in)
//   ranges   the entries of every fetched range, binary, appended
//   journal  one record per finished range, appended after its entries:
//            {prefix, kind, where its entries are, entries, CRC-32 of them,
//            ETag, Last-Modified}, each record closed by a CRC-32 of its own
// After a crash (even kill -9) the records are read back; a torn or damaged
// tail is cut off, and only ranges without a record are fetched again.

#include "HashIndex.h"

#include "sysio/Fd.h"
#include "sysio/Mapping.h"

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
    // Opens the folder or starts it. A folder left by a run with other
    // settings throws ToolError: nothing of it is mixed into this run.
    Journal(std::filesystem::path folder, hashindex::HashKind kind, const std::string &runSettings);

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
    void Sync() const;

    // Ends appending: from here on records and entries are read from a map
    // of both files (one system call per range less, for a million ranges).
    void FinishAppending();

    JournalRecord Record(std::uint32_t prefix) const;
    // The record's entries; throws ToolError when they do not match its checksum.
    void ReadEntries(const JournalRecord &record, std::vector<hashindex::Entry> &out);

    // Removes the folder (after the index has been committed).
    static void Remove(const std::filesystem::path &folder);

private:
    static constexpr std::uint64_t Missing = ~std::uint64_t(0);

    void Load();

    std::filesystem::path FFolder;
    hashindex::HashKind FKind;
    std::size_t FStoredBytes; // hash bytes kept per entry (the first two follow from the prefix)
    sysio::Fd FJournal;
    sysio::Fd FRanges;
    std::uint64_t FJournalEnd = 0;
    std::uint64_t FRangesEnd = 0;
    std::vector<std::uint64_t> FRecordAt; // journal offset of each prefix's record
    std::uint32_t FCount = 0;
    std::uint32_t FLoaded = 0;
    std::uint64_t FLoadedRangesEnd = 0;
    std::vector<std::uint8_t> FScratch;
    std::vector<std::uint8_t> FReadBuffer;
    sysio::Mapping FJournalMap;
    sysio::Mapping FRangesMap;
};

// The folder of an index's download: "INDEX.part" beside it.
std::filesystem::path WorkFolderOf(const std::filesystem::path &index);

} // namespace indextool
