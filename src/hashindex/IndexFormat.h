#pragma once

// The on-disk layout of an index file (docs/index-format.md) and the
// checksum; its integers and varints are BitIO.h's. Internal to the library.

#include "BitIO.h"
#include "HashIndex.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace hashindex::format {

constexpr char Magic[8] = {'L', 'K', 'M', 'I', 'D', 'X', '\r', '\n'};
constexpr char TrailerMagic[8] = {'L', 'K', 'M', 'E', 'N', 'D', '\r', '\n'};
constexpr std::uint32_t Version = 1;        // an exact index, as ever
constexpr std::uint32_t CompactVersion = 3; // a compact index: older readers refuse it
// The first compact layout (one 64-bit table entry a range, counts in one
// tier), refused with a hint to make the index again.
constexpr std::uint32_t FirstCompactVersion = 2;
constexpr std::uint8_t CompactForm = 1; // the form byte of a compact index

// The header fills the first page; the origin text follows the fixed fields.
constexpr std::size_t HeaderSize = 4096;
constexpr std::size_t OriginOffset = 128;
constexpr std::size_t OriginMax = HeaderSize - OriginOffset;

constexpr std::size_t TocOffset = HeaderSize;
constexpr std::size_t TocEntries = PrefixCount + 1; // start of every bucket, then the end
constexpr std::size_t TocSize = TocEntries * 8;
constexpr std::size_t DataOffset = TocOffset + TocSize;
constexpr std::size_t TrailerSize = 8;

// A compact index's table in two levels: the start of every group of
// GroupRanges ranges (and the end of the data) as 64-bit offsets, then each
// range's start as 32 bits from its group's start. Half the bytes of the
// exact table, and the group starts (32 KB) stay in the processor's cache,
// so a lookup knows about where its bucket lies before the range's own
// entry arrives.
constexpr std::uint32_t GroupBits = 8;
constexpr std::uint32_t GroupRanges = 1u << GroupBits;
constexpr std::size_t GroupEntries = PrefixCount / GroupRanges + 1;
constexpr std::size_t GroupsOffset = TocOffset;
constexpr std::size_t RangeStartsOffset = GroupsOffset + GroupEntries * 8;
constexpr std::size_t CompactTocSize = GroupEntries * 8 + std::size_t(PrefixCount) * 4;
constexpr std::size_t CompactDataOffset = TocOffset + CompactTocSize;

inline std::size_t TocSizeOf(bool compact) {
    return compact ? CompactTocSize : TocSize;
}
inline std::size_t DataOffsetOf(bool compact) {
    return compact ? CompactDataOffset : DataOffset;
}

// Field offsets within the header.
namespace field {
constexpr std::size_t Magic = 0;
constexpr std::size_t Version = 8;
constexpr std::size_t Kind = 12;
constexpr std::size_t Form = 13;     // compact only
constexpr std::size_t KeptBits = 14; // compact only
constexpr std::size_t EntryCount = 16;
constexpr std::size_t FileSize = 24;
constexpr std::size_t DataEnd = 32;
constexpr std::size_t Created = 40;
constexpr std::size_t TocChecksum = 48;
constexpr std::size_t DataChecksum = 56;
constexpr std::size_t OriginLength = 64;
constexpr std::size_t Merged = 68;          // compact only: entries merged into others
constexpr std::size_t HeaderChecksum = 120; // over the whole page with this field as zero
} // namespace field

// The byte and bit codec (BitIO.h), under the names the format's code uses.
using bits::GetVarint;
using bits::Load32;
using bits::Load64;
using bits::LoadBigEndian32;
using bits::LoadBigEndian64;
using bits::PutVarint;
using bits::Store32;
using bits::Store64;
using bits::StoreBigEndian32;
using bits::StoreBigEndian64;

// Set bits of a word, without a library call where the target lacks the instruction.
inline unsigned PopCount(std::uint64_t x) {
#if defined(__POPCNT__) || !(defined(__x86_64__) || defined(__i386__))
    return unsigned(std::popcount(x));
#else
    x -= x >> 1 & 0x5555555555555555ull;
    x = (x & 0x3333333333333333ull) + (x >> 2 & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
    return unsigned((x * 0x0101010101010101ull) >> 56);
#endif
}

inline std::size_t BytesOf(HashKind kind) {
    return kind == HashKind::Ntlm ? 16 : 20;
}

// The first 20 bits of a hash.
inline std::uint32_t Prefix(const Hash &hash) {
    return std::uint32_t(hash[0]) << 12 | std::uint32_t(hash[1]) << 4 | std::uint32_t(hash[2]) >> 4;
}

// Bytes that grow at the end without being cleared first: a coder makes
// room for the most it may write, writes through the pointer it gets and
// then keeps what it wrote.
class ByteBuffer {
public:
    std::uint8_t *data() { return FBytes.get(); }
    const std::uint8_t *data() const { return FBytes.get(); }
    std::size_t size() const { return FSize; }
    std::span<const std::uint8_t> Bytes() const { return {FBytes.get(), FSize}; }
    void clear() { FSize = 0; }

    // Room for `bytes` more after the end; returns where they start.
    std::uint8_t *Room(std::size_t bytes) {
        if (FCapacity - FSize < bytes) {
            std::size_t capacity = std::max(FSize + bytes, 2 * FCapacity);
            Storage more = Allocate(capacity);
            if (FSize > 0)
                std::memcpy(more.get(), FBytes.get(), FSize);
            FBytes = std::move(more);
            FCapacity = capacity;
        }
        return FBytes.get() + FSize;
    }
    // Keeps the first `size` bytes (at most what was made room for).
    void Resize(std::size_t size) { FSize = size; }

private:
    struct Free {
        void operator()(std::uint8_t *p) const { std::free(p); }
    };
    using Storage = std::unique_ptr<std::uint8_t[], Free>;
    // Memory for at least `bytes`; `bytes` becomes what it holds.
    static Storage Allocate(std::size_t &bytes) {
#if defined(__linux__)
        // Buffers of megabytes in huge pages where the system offers them:
        // far fewer page faults (docs/index-format.md tells the figures).
        constexpr std::size_t Huge = std::size_t(2) << 20;
        if (bytes >= Huge) {
            if (bytes > SIZE_MAX - Huge)
                throw std::bad_alloc();
            bytes = (bytes + Huge - 1) / Huge * Huge;
            void *p = std::aligned_alloc(Huge, bytes);
            if (!p)
                throw std::bad_alloc();
            ::madvise(p, bytes, MADV_HUGEPAGE);
            return Storage(static_cast<std::uint8_t *>(p));
        }
#endif
        void *p = std::malloc(bytes);
        if (!p && bytes > 0)
            throw std::bad_alloc();
        return Storage(static_cast<std::uint8_t *>(p));
    }

    Storage FBytes;
    std::size_t FSize = 0, FCapacity = 0;
};

// A fast checksum against damage on disk or in transfer (not against an
// attacker): four lanes of 64-bit words, each with a running sum and a sum of
// sums, so any single flipped bit and any moved word change it; mixed down
// with the length at the end. Fed in pieces it gives the same value as in one.
class Checksum {
public:
    explicit Checksum(std::uint64_t seed = 0);
    void Update(const std::uint8_t *data, std::size_t size);
    std::uint64_t Final() const;

private:
    void Blocks(const std::uint8_t *data, std::size_t blocks);
    std::uint64_t FSum[4];
    std::uint64_t FSumOfSums[4] = {0, 0, 0, 0};
    std::uint64_t FLength = 0;
    std::uint8_t FPending[32];
    std::size_t FPendingSize = 0;
};

inline std::uint64_t ChecksumOf(std::span<const std::uint8_t> bytes, std::uint64_t seed = 0) {
    Checksum sum(seed);
    sum.Update(bytes.data(), bytes.size());
    return sum.Final();
}

} // namespace hashindex::format
