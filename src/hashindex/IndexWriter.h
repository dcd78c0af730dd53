#pragma once

// Writes an index file: buckets coded elsewhere are placed in prefix order
// and appended; Finish writes the table of contents and the header and
// renames the file over its target. Used by IndexBuilder (range by range)
// and by the text builder (chunks of coded buckets). One caller at a time;
// a failed write throws IndexError, and a writer destroyed before Finish
// removes its temporary file. Internal.

#include "HashIndex.h"
#include "IndexBucket.h"
#include "IndexFile.h"
#include "IndexFormat.h"

#include <cstdint>
#include <filesystem>
#include <span>

namespace hashindex {

class IndexWriter {
public:
    // Starts a temporary file beside `file` (see file::TempFile). Throws
    // IndexError for an unknown kind or kept bits other than 0 (exact) or
    // KeptBitsMin to KeptBitsMax (compact); a `source` without a time gets now.
    IndexWriter(const std::filesystem::path &file, HashKind kind, SourceInfo source,
                unsigned keptBits = 0);

    HashKind Kind() const { return FForm.kind; }
    const bucket::Form &Form() const { return FForm; }
    std::uint64_t EntryCount() const { return FEntryCount; }
    // The lowest prefix that may be placed next.
    std::uint32_t NextPrefix() const { return FNextPrefix; }

    // Enters the bucket of `prefix`, `bytes` long and holding `entries`, at
    // the current position; prefixes must rise. The bucket's bytes follow
    // with Emit, in the order the buckets were placed. `merged`: entries of
    // the list merged into others (compact).
    void Place(std::uint32_t prefix, std::size_t bytes, std::uint64_t entries,
               std::uint64_t merged = 0);
    // Appends coded buckets to the file.
    void Emit(std::span<const std::uint8_t> bytes);
    // Finishes the file (table, checksums, header), syncs it and renames it
    // over its target. Throws IndexError when the bytes emitted are not
    // those placed.
    void Finish();

private:
    const bucket::Form FForm; // checked before the temporary file is made
    const SourceInfo FSource;
    file::TempFile FTemp;
    // Enters `position` as the start of range `prefix` (PrefixCount: the end).
    void SetStart(std::uint32_t prefix, std::uint64_t position);

    format::ByteBuffer FToc; // as it goes into the file: every entry is set before it is written
    std::uint32_t FNextPrefix = 0; // buckets before it are placed
    std::uint64_t FPosition;       // where the next bucket goes
    std::uint64_t FEntryCount = 0;
    std::uint64_t FMerged = 0;
    format::Checksum FDataSum;
};

} // namespace hashindex
