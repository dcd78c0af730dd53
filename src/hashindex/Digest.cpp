#include "Digest.h"

#include <cstring>
#include <vector>

namespace hashindex {

namespace {

std::uint32_t Rotate(std::uint32_t value, int bits) {
    return (value << bits) | (value >> (32 - bits));
}

void Md4Block(std::uint32_t state[4], const std::uint8_t *block) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = std::uint32_t(block[4 * i]) | std::uint32_t(block[4 * i + 1]) << 8 |
               std::uint32_t(block[4 * i + 2]) << 16 | std::uint32_t(block[4 * i + 3]) << 24;
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    const auto f = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
        return (x & y) | (~x & z);
    };
    const auto g = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
        return (x & y) | (x & z) | (y & z);
    };
    const auto h = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; };
    static constexpr int shift1[4] = {3, 7, 11, 19};
    for (int i = 0; i < 16; ++i) {
        const std::uint32_t t = Rotate(a + f(b, c, d) + x[i], shift1[i % 4]);
        a = d, d = c, c = b, b = t;
    }
    static constexpr int order2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    static constexpr int shift2[4] = {3, 5, 9, 13};
    for (int i = 0; i < 16; ++i) {
        const std::uint32_t t = Rotate(a + g(b, c, d) + x[order2[i]] + 0x5A827999u, shift2[i % 4]);
        a = d, d = c, c = b, b = t;
    }
    static constexpr int order3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    static constexpr int shift3[4] = {3, 9, 11, 15};
    for (int i = 0; i < 16; ++i) {
        const std::uint32_t t = Rotate(a + h(b, c, d) + x[order3[i]] + 0x6ED9EBA1u, shift3[i % 4]);
        a = d, d = c, c = b, b = t;
    }
    state[0] += a, state[1] += b, state[2] += c, state[3] += d;
    Wipe(x, sizeof x);
}

void Sha1Block(std::uint32_t state[5], const std::uint8_t *block) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = std::uint32_t(block[4 * i]) << 24 | std::uint32_t(block[4 * i + 1]) << 16 |
               std::uint32_t(block[4 * i + 2]) << 8 | std::uint32_t(block[4 * i + 3]);
    for (int i = 16; i < 80; ++i)
        w[i] = Rotate(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; ++i) {
        std::uint32_t f = 0, k = 0;
        if (i < 20)
            f = (b & c) | (~b & d), k = 0x5A827999u;
        else if (i < 40)
            f = b ^ c ^ d, k = 0x6ED9EBA1u;
        else if (i < 60)
            f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDCu;
        else
            f = b ^ c ^ d, k = 0xCA62C1D6u;
        const std::uint32_t t = Rotate(a, 5) + f + e + k + w[i];
        e = d, d = c, c = Rotate(b, 30), b = a, a = t;
    }
    state[0] += a, state[1] += b, state[2] += c, state[3] += d, state[4] += e;
    Wipe(w, sizeof w);
}

// Appends the message length and padding to the last partial block, as
// SHA-1 and MD4 both do, and runs `block` on what is left. `bigEndian`
// chooses the length's byte order.
template <typename Block>
void FinishBlocks(const std::uint8_t *data, std::size_t size, bool bigEndian, Block block) {
    std::size_t done = 0;
    for (; size - done >= 64; done += 64)
        block(data + done);
    std::uint8_t tail[128] = {};
    const std::size_t rest = size - done;
    if (rest > 0)
        std::memcpy(tail, data + done, rest);
    tail[rest] = 0x80;
    const std::size_t tailSize = rest < 56 ? 64 : 128;
    const std::uint64_t bits = std::uint64_t(size) * 8;
    for (int i = 0; i < 8; ++i)
        tail[tailSize - 8 + std::size_t(i)] =
            std::uint8_t(bits >> (bigEndian ? 56 - 8 * i : 8 * i));
    for (std::size_t at = 0; at < tailSize; at += 64)
        block(tail + at);
    Wipe(tail, sizeof tail);
}

// The length of the UTF-8 sequence a lead byte starts, its payload bits and
// the smallest code point that may use that length; length 0 for a byte
// that starts none.
struct Lead {
    std::size_t length = 0;
    std::uint32_t bits = 0;
    std::uint32_t least = 0;
};

Lead LeadOf(std::uint8_t byte) {
    if (byte < 0x80)
        return {1, byte, 0};
    if (byte >= 0xC2 && byte <= 0xDF)
        return {2, byte & 0x1Fu, 0x80};
    if (byte >= 0xE0 && byte <= 0xEF)
        return {3, byte & 0x0Fu, 0x800};
    if (byte >= 0xF0 && byte <= 0xF4)
        return {4, byte & 0x07u, 0x10000};
    return {};
}

// Reads the code point at `at` of well-formed UTF-8 and moves past it.
std::uint32_t NextPoint(std::string_view text, std::size_t &at) {
    const Lead lead = LeadOf(std::uint8_t(text[at]));
    std::uint32_t point = lead.bits;
    for (std::size_t k = 1; k < lead.length; ++k)
        point = point << 6 | (std::uint8_t(text[at + k]) & 0x3Fu);
    at += lead.length;
    return point;
}

// UTF-8 that IsUtf8 accepted, as UTF-16LE bytes appended to `out`.
void AppendUtf16Le(std::string_view text, std::vector<std::uint8_t> &out) {
    const auto put = [&out](std::uint32_t unit) {
        out.push_back(std::uint8_t(unit & 0xFF));
        out.push_back(std::uint8_t(unit >> 8));
    };
    for (std::size_t at = 0; at < text.size();) {
        std::uint32_t point = NextPoint(text, at);
        if (point >= 0x10000) {
            point -= 0x10000;
            put(0xD800 + (point >> 10));
            put(0xDC00 + (point & 0x3FF));
        } else {
            put(point);
        }
    }
}

} // namespace

void Wipe(void *data, std::size_t size) {
    // Stores through a volatile pointer, which the compiler may not drop
    // even for a buffer that is never read again.
    volatile auto *bytes = static_cast<volatile std::uint8_t *>(data);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = 0;
}

bool IsUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Lead lead = LeadOf(std::uint8_t(text[i]));
        if (lead.length == 0 || text.size() - i < lead.length)
            return false;
        std::uint32_t point = lead.bits;
        for (std::size_t k = 1; k < lead.length; ++k) {
            const auto next = std::uint8_t(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            point = point << 6 | (next & 0x3Fu);
        }
        if (point < lead.least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return false;
        i += lead.length;
    }
    return true;
}

std::array<std::uint8_t, 16> Md4(const std::uint8_t *data, std::size_t size) {
    std::uint32_t state[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
    FinishBlocks(data, size, false,
                 [&state](const std::uint8_t *block) { Md4Block(state, block); });
    std::array<std::uint8_t, 16> digest{};
    for (int i = 0; i < 16; ++i)
        digest[std::size_t(i)] = std::uint8_t(state[i / 4] >> (8 * (i % 4)));
    Wipe(state, sizeof state);
    return digest;
}

Hash Sha1Of(std::string_view bytes) {
    Hash digest{};
    DigestOf(HashKind::Sha1, bytes, digest);
    return digest;
}

bool DigestOf(HashKind kind, std::string_view password, Hash &out) {
    out = {};
    if (kind == HashKind::Sha1) {
        std::uint32_t state[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
        FinishBlocks(reinterpret_cast<const std::uint8_t *>(password.data()), password.size(), true,
                     [&state](const std::uint8_t *block) { Sha1Block(state, block); });
        for (int i = 0; i < 20; ++i)
            out[std::size_t(i)] = std::uint8_t(state[i / 4] >> (24 - 8 * (i % 4)));
        Wipe(state, sizeof state);
        return true;
    }
    if (!IsUtf8(password))
        return false;
    std::vector<std::uint8_t> wide;
    wide.reserve(password.size() * 2); // never reallocates, so no copy is left behind
    AppendUtf16Le(password, wide);
    auto digest = Md4(wide.data(), wide.size());
    std::memcpy(out.data(), digest.data(), digest.size());
    Wipe(digest.data(), digest.size());
    Wipe(wide.data(), wide.size());
    return true;
}

} // namespace hashindex
