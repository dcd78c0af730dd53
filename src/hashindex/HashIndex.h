#pragma once

// The offline index of leaked password hashes: one memory-mapped file with a
// header, a table of contents by the first 20 bits of a hash and one bucket
// per 20-bit prefix holding the sorted hash remainders with their counts.
// Plain C++20, no Qt. The file layout is documented in docs/index-format.md.

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace hashindex {

enum class HashKind : std::uint8_t { Sha1 = 1, Ntlm = 2 };

// Bytes of a whole hash of the kind: 20 for SHA-1, 16 for NTLM.
std::size_t HashBytes(HashKind kind);
// Hex digits after the 5-digit prefix in a range answer: 35 or 27.
std::size_t SuffixDigits(HashKind kind);

constexpr std::uint32_t PrefixCount = 1u << 20; // 16^5 ranges

// What an index keeps of a hash: all of it (exact), or the prefix and the
// next few bits (compact: a quarter of the size, no whole hashes, and now
// and then a hash that is not in the list is found; see FalseAlarmRate).
enum class IndexForm : std::uint8_t { Exact, Compact };
// The bits a compact index keeps after the prefix: the library takes 8 to
// 40 (fewer for tests that measure false alarms), the tool 24 to 40.
constexpr unsigned KeptBitsMin = 8, KeptBitsMax = 40, KeptBitsDefault = 32;

// A whole hash in binary, big-endian as its hex text reads; only the first
// HashBytes(kind) bytes are used.
using Hash = std::array<std::uint8_t, 20>;

// One line of a range answer: the hash (prefix included) and how often it was seen.
struct Entry {
    Hash hash{};
    std::uint64_t count = 0;
};

// What a download remembers of one range answer, for conditional refreshes.
struct RangeMeta {
    std::string etag;         // empty when the server sent none
    std::string lastModified; // the header's text as sent; empty when none
};

// A range as a server answers it: the text of RangeText, the headers of
// Meta, and a fingerprint of the bucket (a 64-bit hash of its bytes): the same
// for the same entries and headers in any index, another one after a change.
struct ServedRange {
    std::string text;
    RangeMeta meta;
    std::uint64_t fingerprint = 0;
};

// Where the list came from and when: free text, stored in the header.
struct SourceInfo {
    std::string origin;           // file name, "stdin" or the range base address
    std::int64_t createdUnix = 0; // seconds since 1970 (UTC) when the index was written
};

// Every failure of this library: a German text for the user, with the file
// (and line, for the text builder) where it applies.
class IndexError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses a hex text of exactly `digits` digits (upper or lower case) into the
// leading bytes of `out`. False for any other character or length.
bool ParseHex(std::string_view text, std::size_t digits, Hash &out);
// The prefix (first 20 bits) of a hash.
std::uint32_t PrefixOf(const Hash &hash);
// "ABCDE" for prefix 0xABCDE; false for text that is not 5 hex digits.
bool ParsePrefix(std::string_view text, std::uint32_t &prefix);
std::string PrefixText(std::uint32_t prefix);

// Writes the compact index of `keptBits` (KeptBitsMin to KeptBitsMax) of an
// exact index, with its source and every range's ETag and Last-Modified: the
// same file, byte for byte, as BuildFromText (or a download) with the same
// list, source and keptBits would write. Reads the exact index once from
// start to end in large pieces, verifying every bucket; calls `progress` now
// and then with the ranges done. Throws IndexError for a compact `exact`, a
// bad keptBits, a damaged bucket or a failed write; `file` may be the exact
// index's own.
class Index;
void BuildCompact(const Index &exact, const std::filesystem::path &file, unsigned keptBits,
                  const std::function<void(std::uint32_t rangesDone)> &progress = {});

// A read-only view of an index file. Opening checks the header page and the
// file size, and costs the same for any size of index; a truncated file or a
// damaged header throws IndexError. The table of contents is checked where a
// range uses it, and each bucket (checksum, structure) when first used:
// Lookup, Range, RangeText and Meta throw IndexError for a damaged bucket or
// table entry, and answer from the others, so a bad file never yields a wrong
// answer or a crash. VerifyChecksum checks every byte.
// The file may be truncated or written over in place while it is open (a
// rename over it leaves the open file as it was): reads then throw IndexError
// from that moment on, for good, and never crash or answer from the other
// bytes. All of them are thread-safe.
//
// A compact index finds every listed hash with its count (with the larger
// one where two listed hashes agree in all kept bits), and a hash that is
// not listed with a chance of FalseAlarmRate(); it holds no whole hashes, so
// Range, RangeText and Serve throw IndexError for it.
class Index {
public:
    static Index Open(const std::filesystem::path &file);
    // The work of BuildCompact (below the class), on this exact index.
    void WriteCompact(const std::filesystem::path &file, unsigned keptBits,
                      const std::function<void(std::uint32_t rangesDone)> &progress = {}) const;
    Index(Index &&) noexcept;
    Index &operator=(Index &&) noexcept;
    ~Index();

    HashKind Kind() const;
    std::uint64_t EntryCount() const;
    const SourceInfo &Source() const;
    std::uint64_t FileSize() const;
    IndexForm Form() const;
    // Bits kept after the prefix: 0 for an exact index.
    unsigned KeptBits() const;
    // Listed hashes merged into another entry (compact; 0 for exact). The
    // list had EntryCount() + MergedCount() hashes.
    std::uint64_t MergedCount() const;
    // The chance that a hash not in the list is found: 0 for an exact index,
    // EntryCount() / 2^(20 + KeptBits()) for a compact one (averaged over
    // the ranges; in one range, its entries / 2^KeptBits()).
    double FalseAlarmRate() const;

    // The count of a whole hash, or nothing when it is not in the list.
    std::optional<std::uint64_t> Lookup(const Hash &hash) const;
    // The entries of one range in ascending order.
    std::vector<Entry> Range(std::uint32_t prefix) const;
    // The entries of one range as the index keeps them, into `entries`
    // (emptied first), and the range's ETag and Last-Modified, from one read
    // of its bucket: whole hashes (exact, as Range gives them) or each
    // entry's prefix and kept bits with zeros after them (compact), so that
    // an index of the same form and bits codes them again as they were.
    RangeMeta Entries(std::uint32_t prefix, std::vector<Entry> &entries) const;
    // The range as the range API answers it: "<SUFFIX>:<count>" lines in upper
    // case, CRLF between lines, no line break after the last one.
    std::string RangeText(std::uint32_t prefix) const;
    // ETag and Last-Modified of the range answer the bucket came from.
    RangeMeta Meta(std::uint32_t prefix) const;
    // All of one range for serving it, from one read of its bucket; the text
    // is written into `buffer` (emptied first), so that its memory serves again.
    ServedRange Serve(std::uint32_t prefix, std::string buffer = {}) const;

    // Recomputes the checksums of the table of contents and of all buckets
    // (reads the whole file once, at the speed of the disk or, from the page
    // cache, of the checksum); false when one differs from the header's.
    // Throws IndexError when the file cannot be read or changes meanwhile.
    bool VerifyChecksum() const;

private:
    struct Impl;
    explicit Index(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> FImpl;
};

inline void BuildCompact(const Index &exact, const std::filesystem::path &file, unsigned keptBits,
                         const std::function<void(std::uint32_t rangesDone)> &progress) {
    exact.WriteCompact(file, keptBits, progress);
}

// Writes an index range by range, in ascending prefix order (a prefix that
// is skipped is an empty range). The file is written beside its final name
// and renamed over it by Commit(); a builder destroyed before Commit()
// removes its temporary file, so there is never a half-written index.
// With `keptBits` (KeptBitsMin to KeptBitsMax) it writes a compact index;
// 0 writes an exact one. Other values throw IndexError.
class IndexBuilder {
public:
    IndexBuilder(const std::filesystem::path &file, HashKind kind, SourceInfo source,
                 unsigned keptBits = 0);
    ~IndexBuilder();
    IndexBuilder(const IndexBuilder &) = delete;
    IndexBuilder &operator=(const IndexBuilder &) = delete;

    // Entries must belong to `prefix`, be sorted ascending and unique, and
    // have counts of at least 1 (padding lines with count 0 are dropped by
    // the caller). Throws IndexError otherwise.
    void AddRange(std::uint32_t prefix, std::span<const Entry> entries, const RangeMeta &meta = {});
    // Finishes the file (checksum, header), syncs it and renames it over `file`.
    void Commit();

private:
    struct Impl;
    std::unique_ptr<Impl> FImpl;
};

// Parses one range answer body ("SUFFIX:COUNT" lines, LF or CRLF, any case)
// of the given prefix into sorted entries; padding lines (count 0) are left
// out. Throws IndexError naming the first bad line.
std::vector<Entry> ParseRangeText(std::string_view body, std::uint32_t prefix, HashKind kind);

// Builds an index from the whole list as text: "HASH:COUNT" lines sorted by
// hash (a file or a stream such as standard input, read in chunks), LF or
// CRLF, upper- or lower-case hex; lines with count 0 are left out.
// Stops with IndexError at the first malformed, unsorted or repeated line,
// naming its line number. Calls `progress` now and then with bytes read.
// The text is coded on all cores in chunks of whole ranges of about
// `chunkBytes` (0: 8 MB); the index is the same for any chunk size.
// `keptBits` as for IndexBuilder: 0 exact, else compact.
void BuildFromText(std::FILE *text, const std::filesystem::path &file, HashKind kind,
                   SourceInfo source,
                   const std::function<void(std::uint64_t bytesRead)> &progress = {},
                   std::size_t chunkBytes = 0, unsigned keptBits = 0);

} // namespace hashindex
