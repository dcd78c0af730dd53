#pragma once

// The bit-level codec of the index's buckets and of the download's journal:
// words in a given byte order, LEB128 varints, little-endian bit streams
// (least significant bit first, a byte's low bits first) and the kept bits
// of a hash. Header only and inline: the bucket coder and reader call these
// in their inner loops.

#include "HashIndex.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace hashindex::bits {

static_assert(std::endian::native == std::endian::little ||
              std::endian::native == std::endian::big);

// Words in a given byte order at any address.
inline std::uint64_t SwapBytes(std::uint64_t v) {
    return __builtin_bswap64(v);
}
inline std::uint32_t SwapBytes(std::uint32_t v) {
    return __builtin_bswap32(v);
}
template <std::endian Order, class Word> Word LoadAs(const std::uint8_t *p) {
    Word v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native != Order)
        v = SwapBytes(v);
    return v;
}
template <std::endian Order, class Word> void StoreAs(std::uint8_t *p, Word v) {
    if constexpr (std::endian::native != Order)
        v = SwapBytes(v);
    std::memcpy(p, &v, sizeof v);
}

inline std::uint64_t Load64(const std::uint8_t *p) {
    return LoadAs<std::endian::little, std::uint64_t>(p);
}
inline std::uint32_t Load32(const std::uint8_t *p) {
    return LoadAs<std::endian::little, std::uint32_t>(p);
}
inline std::uint64_t LoadBigEndian64(const std::uint8_t *p) {
    return LoadAs<std::endian::big, std::uint64_t>(p);
}
inline std::uint32_t LoadBigEndian32(const std::uint8_t *p) {
    return LoadAs<std::endian::big, std::uint32_t>(p);
}
inline void Store64(std::uint8_t *p, std::uint64_t v) {
    StoreAs<std::endian::little>(p, v);
}
inline void Store32(std::uint8_t *p, std::uint32_t v) {
    StoreAs<std::endian::little>(p, v);
}
inline void StoreBigEndian64(std::uint8_t *p, std::uint64_t v) {
    StoreAs<std::endian::big>(p, v);
}
inline void StoreBigEndian32(std::uint8_t *p, std::uint32_t v) {
    StoreAs<std::endian::big>(p, v);
}

// LEB128: seven bits a byte, low bits first, high bit set on all but the last.
constexpr std::size_t VarintMax = 10;

// Writes a varint at p (room for VarintMax bytes); returns the end.
inline std::uint8_t *PutVarint(std::uint8_t *p, std::uint64_t v) {
    while (v >= 0x80) {
        *p++ = std::uint8_t(v | 0x80);
        v >>= 7;
    }
    *p++ = std::uint8_t(v);
    return p;
}
inline void AppendVarint(std::vector<std::uint8_t> &out, std::uint64_t v) {
    std::uint8_t bytes[VarintMax];
    out.insert(out.end(), bytes, PutVarint(bytes, v));
}
// Reads a varint from [p, end); false when it runs past the end or past 64 bits.
inline bool GetVarint(const std::uint8_t *&p, const std::uint8_t *end, std::uint64_t &v) {
    v = 0;
    for (unsigned shift = 0; shift < 64 && p < end; shift += 7) {
        const std::uint8_t byte = *p++;
        v |= std::uint64_t(byte & 0x7f) << shift;
        if (byte < 0x80)
            return shift < 63 || byte <= 1;
    }
    return false;
}

// The low `width` bits of a word (0 to 64).
inline std::uint64_t LowBitsOf(std::uint64_t v, unsigned width) {
    return width == 64 ? v : v & ((std::uint64_t(1) << width) - 1);
}

// Writes a little-endian bit stream front to back without a branch: every
// Put stores the word it fills, so the 8 bytes after the stream's end are
// written over too (the caller leaves room and writes what follows later).
// The stream takes (bits + 7) / 8 bytes; the bits after its last one in
// its last byte are zero.
class BitWriter {
public:
    explicit BitWriter(std::uint8_t *out)
        : FOut(out) {}

    // Appends the low `width` (0 to 64) bits of `value`, which has no others set.
    __attribute__((always_inline)) void Put(std::uint64_t value, unsigned width) {
        const std::uint64_t word = FWord | value << FBits;
        const unsigned total = FBits + width;
        Store64(FOut, word);
        const unsigned full = total >> 6;
        FOut += 8 * full;
        // The bits of `value` that did not fit, shifted in two steps so that
        // FBits = 0 needs no shift by 64.
        FWord = full != 0 ? (value >> 1) >> (63 - FBits) : word;
        FBits = total & 63;
    }
    // Appends all 64 bits of `value`: a word is always filled.
    __attribute__((always_inline)) void Put64(std::uint64_t value) {
        Store64(FOut, FWord | value << FBits);
        FOut += 8;
        FWord = (value >> 1) >> (63 - FBits);
    }
    // Appends `n` one bits, then a zero bit (n + 1 bits).
    void Unary(std::uint64_t n) {
        for (; n >= 63; n -= 63)
            Put(~std::uint64_t(0) >> 1, 63);
        Put((std::uint64_t(1) << n) - 1, unsigned(n) + 1);
    }
    // Stores the started word.
    void Finish() { Store64(FOut, FWord); }

private:
    std::uint8_t *FOut;
    std::uint64_t FWord = 0;
    unsigned FBits = 0;
};

// `width` (1 to 64) bits at bit `position` of a little-endian bit stream
// (which has 8 readable bytes after its end).
inline std::uint64_t WideField(const std::uint8_t *stream, std::uint64_t position, unsigned width) {
    const std::uint8_t *p = stream + position / 8;
    const unsigned shift = position % 8;
    std::uint64_t v = Load64(p) >> shift;
    if (shift != 0)
        v |= std::uint64_t(p[8]) << (64 - shift);
    return LowBitsOf(v, width);
}

// `width` (at most 57) bits at bit `position` of a little-endian bit stream
// (which has 8 readable bytes after its end).
inline std::uint64_t Field(const std::uint8_t *stream, std::uint64_t position, unsigned width) {
    return Load64(stream + position / 8) >> (position % 8) & ((std::uint64_t(1) << width) - 1);
}

// Reads a little-endian bit stream front to back, every read checked
// against its end: for bytes that come without room after them.
class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> data)
        : FData(data) {}

    // The next `width` (up to 64) bits; false when fewer are left.
    bool Get(unsigned width, std::uint64_t &value) {
        if (width > FData.size() * 8 - FAt)
            return false;
        value = 0;
        for (unsigned done = 0; done < width;) {
            const unsigned offset = unsigned(FAt % 8);
            const unsigned take = std::min(8 - offset, width - done);
            value |= std::uint64_t((FData[FAt / 8] >> offset) & ((1u << take) - 1)) << done;
            done += take;
            FAt += take;
        }
        return true;
    }
    // Ones up to a zero bit; false past the end or beyond `limit` ones.
    bool Unary(std::uint64_t limit, std::uint64_t &n) {
        for (n = 0;; ++n) {
            if (FAt >= FData.size() * 8 || n > limit)
                return false;
            const bool one = ((FData[FAt / 8] >> (FAt % 8)) & 1) != 0;
            ++FAt;
            if (!one)
                return true;
        }
    }
    // Whether only the bits padding the last byte are left.
    bool AtEnd() const { return (FAt + 7) / 8 == FData.size(); }

private:
    std::span<const std::uint8_t> FData;
    std::uint64_t FAt = 0;
};

// The `keptBits` (1 to 44) bits of a hash after its 20-bit prefix,
// right-aligned: what a compact index keeps of it.
inline std::uint64_t KeptOf(const Hash &hash, unsigned keptBits) {
    return (LoadBigEndian64(hash.data()) << 20) >> (64 - keptBits);
}

// The hash of a prefix and its kept bits, zeros after them.
inline Hash HashOfKept(std::uint32_t prefix, std::uint64_t kept, unsigned keptBits) {
    Hash hash{};
    StoreBigEndian64(hash.data(), std::uint64_t(prefix) << 44 | kept << (44 - keptBits));
    return hash;
}

} // namespace hashindex::bits
