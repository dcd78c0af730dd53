#pragma once

// One bucket: the entries of one 20-bit prefix with the range's ETag and
// Last-Modified, coded compactly as docs/index-format.md lays out. Internal.

#include "HashIndex.h"
#include "IndexFormat.h"
#include "IndexText.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hashindex::bucket {

// Why a compact index answers no range.
inline constexpr const char *CompactHasNoRanges = "Der Index ist kompakt und enthält keine ganzen "
                                                  "Hashes; Bereiche gibt nur ein genauer Index aus";

// What a bucket keeps of each hash after its prefix: the whole remainder
// (an exact index, keptBits 0) or its first keptBits bits (a compact one).
struct Form {
    HashKind kind = HashKind::Sha1;
    unsigned keptBits = 0;

    bool Compact() const { return keptBits != 0; }
    // The bits an entry codes: 140 (SHA-1) or 108 (NTLM), or keptBits.
    unsigned RemainderBits() const;
    // The kept bits of a hash, right-aligned (compact only).
    std::uint64_t KeptOf(const Hash &hash) const;
};

// Where the parts of a bucket of n > 0 entries lie, in bytes from the first
// part (just after the bytes h and w): count fields, upper bitmap, low
// bits, then the escapes to the bucket's end. One function works it out
// for the coder, which puts the parts there, and for the reader, which
// checks a bucket against it; computed once a bucket.
struct Layout {
    std::uint64_t upperBits; // n + 2^h: a set bit per entry, a clear bit per high value
    unsigned lowBits;        // L: the remainder's (or kept) bits after its h high bits
    std::uint64_t counts = 0, upper, low, escapes; // where each part starts

    static Layout Of(const Form &form, std::uint64_t n, unsigned h, unsigned w);
};

// Appends the bucket of `prefix` to `out`; nothing for an empty range without
// ETag and Last-Modified. Entries are sorted, unique, of this prefix and
// counted at least once (checked by the caller). A compact form merges
// entries that agree in all kept bits into one with the larger count.
// Returns the entries coded: entries.size() less those merged.
std::uint64_t Encode(format::ByteBuffer &out, std::uint32_t prefix, const Form &form,
                     std::span<const text::ListLine> entries, const RangeMeta &meta);
std::uint64_t Encode(format::ByteBuffer &out, std::uint32_t prefix, const Form &form,
                     std::span<const Entry> entries, const RangeMeta &meta);

// A checked view of one bucket in the mapped file. The constructor checks
// that the bucket holds its parts, and with `verify` also its
// checksum and bit counts; it throws IndexError when a check fails. Every
// read stays inside the bucket and the 8 bytes after it (which the file
// layout guarantees), verified or not: a damaged bucket that was not
// verified may give a wrong answer or an error, never a read out of bounds.
//
// In a compact bucket an entry is its prefix and kept bits: Lookup finds any
// hash that agrees with one in those, and ForEach and AppendEntries give
// each entry as the hash with those bits and zeros after them.
// AppendText (whole hashes) throws IndexError for a compact bucket.
class Reader {
public:
    Reader(const std::uint8_t *begin, const std::uint8_t *end, std::uint32_t prefix,
           const Form &form, bool verify);

    std::uint64_t Size() const { return FCount; }
    std::optional<std::uint64_t> Lookup(const Hash &hash) const;
    // Calls visit(hash, count) for every entry in ascending order.
    void ForEach(const std::function<void(const Hash &, std::uint64_t)> &visit) const;
    // Appends every entry in ascending order.
    void AppendEntries(std::vector<Entry> &out) const;
    // Appends the range answer: "<SUFFIX>:<count>" lines in upper case, CRLF
    // between lines, none after the last.
    void AppendText(std::string &out) const;
    RangeMeta Meta() const { return {std::string(FEtag), std::string(FLastModified)}; }
    // A 64-bit hash of the bucket's bytes (entries and headers); 0 for an
    // empty bucket. Computed on each call: about a word a nanosecond.
    std::uint64_t Fingerprint() const;

private:
    std::uint64_t CountAt(std::uint64_t index) const;
    // Orders entry `index`'s low bits against `low` (the pieces of LowBits).
    int CompareLow(std::uint64_t index, const std::uint64_t *low) const;
    // Decodes the entries in order: visit(first, second, third, count) with
    // the remainder's words as Remainder keeps them (left-aligned).
    template <HashKind Kind, class Visit> void Walk(Visit &&visit) const;
    // The same for a compact bucket: visit(first, 0, 0, count), the kept bits
    // left-aligned in `first`.
    template <class Visit> void WalkKept(Visit &&visit) const;
    // The position in the upper bitmap after the clear bit of high value
    // `high`, where the entries of that high value start.
    std::uint64_t StartOf(std::uint64_t high) const;
    // Where the varints start: after the second-tier fields, one for each
    // count field of all ones. Throws IndexError when that is past the end.
    const std::uint8_t *Varints() const;

    std::optional<std::uint64_t> LookupKept(const Hash &hash) const;

    std::uint32_t FPrefix;
    HashKind FKind;
    unsigned FKeptBits = 0; // 0: exact
    std::uint64_t FCount = 0;
    const std::uint8_t *FBegin = nullptr, *FEnd = nullptr;
    std::uint64_t FUpperBits = 0; // length of the upper bitmap
    unsigned FHighBits = 0;       // h: bits of the remainder coded in the upper bitmap
    unsigned FLowBits = 0;        // the remaining bits, stored at fixed width
    unsigned FCountBits = 0;      // width of a count field: 1, 2, 4 or 8
    unsigned FSecondBits = 0;     // of a second-tier field: 0 (none, exact), 1, 2, 4 or 8
    std::string_view FEtag, FLastModified;
    const std::uint8_t *FCounts = nullptr;
    const std::uint8_t *FEscapes = nullptr; // second-tier fields, then varints
    const std::uint8_t *FEscapesEnd = nullptr;
    const std::uint8_t *FUpper = nullptr;
    const std::uint8_t *FLow = nullptr;
};

} // namespace hashindex::bucket
