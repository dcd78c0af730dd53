#include "Digest.h"

#include "Secret.h"
#include "ToolError.h"

#include <cstring>
#include <openssl/evp.h>
#include <vector>

namespace indextool {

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

// UTF-8 to UTF-16LE; false for bytes that are not UTF-8.
bool Utf16Le(std::string_view text, std::vector<std::uint8_t> &out) {
    const auto put = [&out](std::uint32_t unit) {
        out.push_back(std::uint8_t(unit & 0xFF));
        out.push_back(std::uint8_t(unit >> 8));
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = std::uint8_t(text[i]);
        std::uint32_t point = 0;
        std::size_t length = 0;
        if (lead < 0x80)
            point = lead, length = 1;
        else if ((lead & 0xE0) == 0xC0)
            point = lead & 0x1Fu, length = 2;
        else if ((lead & 0xF0) == 0xE0)
            point = lead & 0x0Fu, length = 3;
        else if ((lead & 0xF8) == 0xF0)
            point = lead & 0x07u, length = 4;
        else
            return false;
        if (i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = std::uint8_t(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            point = point << 6 | (next & 0x3Fu);
        }
        static constexpr std::uint32_t smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return false;
        if (point >= 0x10000) {
            point -= 0x10000;
            put(0xD800 + (point >> 10));
            put(0xDC00 + (point & 0x3FF));
        } else {
            put(point);
        }
        i += length;
    }
    return true;
}

} // namespace

std::array<std::uint8_t, 16> Md4(const std::uint8_t *data, std::size_t size) {
    std::uint32_t state[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
    std::size_t done = 0;
    for (; size - done >= 64; done += 64)
        Md4Block(state, data + done);
    std::uint8_t tail[128] = {};
    const std::size_t rest = size - done;
    std::memcpy(tail, data + done, rest);
    tail[rest] = 0x80;
    const std::size_t tailSize = rest < 56 ? 64 : 128;
    const std::uint64_t bits = std::uint64_t(size) * 8;
    for (int i = 0; i < 8; ++i)
        tail[tailSize - 8 + std::size_t(i)] = std::uint8_t(bits >> (8 * i));
    for (std::size_t at = 0; at < tailSize; at += 64)
        Md4Block(state, tail + at);
    Wipe(tail, sizeof tail);
    std::array<std::uint8_t, 16> digest{};
    for (int i = 0; i < 16; ++i)
        digest[std::size_t(i)] = std::uint8_t(state[i / 4] >> (8 * (i % 4)));
    Wipe(state, sizeof state);
    return digest;
}

void PasswordDigest(std::string_view password, hashindex::HashKind kind, hashindex::Hash &hash) {
    hash = {};
    if (kind == hashindex::HashKind::Sha1) {
        unsigned int size = 0;
        if (EVP_Digest(password.data(), password.size(), hash.data(), &size, EVP_sha1(), nullptr) !=
            1)
            throw ToolError(ExitInput, "SHA-1 nicht verfügbar.");
        return;
    }
    std::vector<std::uint8_t> wide;
    wide.reserve(password.size() * 4); // never reallocates, so no copy is left behind
    const bool valid = Utf16Le(password, wide);
    if (valid) {
        auto digest = Md4(wide.data(), wide.size());
        std::memcpy(hash.data(), digest.data(), digest.size());
        Wipe(digest.data(), digest.size());
    }
    Wipe(wide.data(), wide.size());
    if (!valid)
        throw ToolError(ExitInput, "Das Passwort ist kein gültiges UTF-8.");
}

} // namespace indextool
