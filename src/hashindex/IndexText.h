#pragma once

// Reading "HEX:COUNT" lines: the whole list for the text builder and one
// range answer. Internal to the library (and its fuzz target); hot paths, so
// no allocation per line and no streams.

#include "HashIndex.h"
#include "IndexFormat.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace hashindex::text {

constexpr std::uint8_t NotHex = 0xff;

constexpr std::array<std::uint8_t, 256> MakeHexTable() {
    std::array<std::uint8_t, 256> table{};
    for (auto &v : table)
        v = NotHex;
    for (int c = 0; c < 10; ++c)
        table['0' + c] = std::uint8_t(c);
    for (int c = 0; c < 6; ++c) {
        table['a' + c] = std::uint8_t(10 + c);
        table['A' + c] = std::uint8_t(10 + c);
    }
    return table;
}
inline constexpr std::array<std::uint8_t, 256> HexValue = MakeHexTable();

// Parses `digits` hex digits at p into `out`, starting at nibble `firstNibble`
// (0 is the high nibble of byte 0). False on any non-hex character.
inline bool ParseNibbles(const char *p, std::size_t digits, std::size_t firstNibble, Hash &out) {
    std::uint8_t bad = 0;
    std::size_t nibble = firstNibble;
    if (nibble % 2 == 1 && digits > 0) {
        const std::uint8_t v = HexValue[std::uint8_t(*p++)];
        bad |= v;
        out[nibble / 2] = std::uint8_t((out[nibble / 2] & 0xf0) | (v & 0x0f));
        ++nibble;
        --digits;
    }
    std::uint8_t *o = out.data() + nibble / 2;
    for (; digits >= 2; digits -= 2, p += 2) {
        const std::uint8_t hi = HexValue[std::uint8_t(p[0])];
        const std::uint8_t lo = HexValue[std::uint8_t(p[1])];
        bad |= hi | lo;
        *o++ = std::uint8_t((hi << 4) | (lo & 0x0f));
    }
    if (digits == 1) {
        const std::uint8_t v = HexValue[std::uint8_t(*p)];
        bad |= v;
        *o = std::uint8_t((v << 4) | (*o & 0x0f));
    }
    return (bad & 0xf0) == 0;
}

#if defined(__SSE2__)
// Sixteen hex digits into eight bytes; false when any is no hex digit.
inline bool ParseSixteenHex(const char *p, std::uint8_t *out) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i flip = _mm_set1_epi8(char(0x80)); // unsigned compares as signed ones
    const __m128i digit = _mm_sub_epi8(c, _mm_set1_epi8('0'));
    const __m128i isDigit =
        _mm_cmplt_epi8(_mm_xor_si128(digit, flip), _mm_set1_epi8(char(10 ^ 0x80)));
    const __m128i letter = _mm_sub_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    const __m128i isLetter =
        _mm_cmplt_epi8(_mm_xor_si128(letter, flip), _mm_set1_epi8(char(6 ^ 0x80)));
    const __m128i value =
        _mm_or_si128(_mm_and_si128(isDigit, digit),
                     _mm_and_si128(isLetter, _mm_add_epi8(letter, _mm_set1_epi8(10))));
    // Each 16-bit lane holds two digits, the first in its low byte.
    const __m128i pairs = _mm_or_si128(
        _mm_and_si128(_mm_slli_epi16(value, 4), _mm_set1_epi16(0xff)), _mm_srli_epi16(value, 8));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out), _mm_packus_epi16(pairs, pairs));
    return _mm_movemask_epi8(_mm_or_si128(isDigit, isLetter)) == 0xffff;
}
#endif

// A whole hash of `digits` (32 or 40) hex digits at p into `out`.
inline bool ParseWholeHash(const char *p, std::size_t digits, Hash &out) {
#if defined(__SSE2__)
    // The last piece overlaps the one before when 16 does not divide the digits.
    return ParseSixteenHex(p, out.data()) & ParseSixteenHex(p + 16, out.data() + 8) &
           ParseSixteenHex(p + digits - 16, out.data() + digits / 2 - 8);
#else
    return ParseNibbles(p, digits, 0, out);
#endif
}

// Parses a decimal count of 1 to 20 digits filling [p, end) exactly; false on
// anything else or on overflow of 64 bits.
inline bool ParseCount(const char *p, const char *end, std::uint64_t &count) {
    const std::size_t length = std::size_t(end - p);
    if (length == 0 || length > 20)
        return false;
    std::uint64_t v = 0;
    for (; p < end; ++p) {
        const unsigned d = unsigned(std::uint8_t(*p)) - '0';
        if (d > 9)
            return false;
        if (v > (UINT64_MAX - d) / 10)
            return false;
        v = v * 10 + d;
    }
    count = v;
    return true;
}

// One line without its line break (a trailing CR is allowed and dropped):
// `digits` hex digits written from `firstNibble` on, a colon, a count.
inline bool ParseLine(const char *p, const char *end, std::size_t digits, std::size_t firstNibble,
                      Hash &hash, std::uint64_t &count) {
    if (end > p && end[-1] == '\r')
        --end;
    if (std::size_t(end - p) < digits + 2 || p[digits] != ':')
        return false;
    const bool hex = firstNibble == 0 && (digits == 32 || digits == 40)
                         ? ParseWholeHash(p, digits, hash)
                         : ParseNibbles(p, digits, firstNibble, hash);
    return hex && ParseCount(p + digits + 1, end, count);
}

// One line of a list at p, for the text builder's inner loop: a whole hash
// of `digits` (32 or 40) hex digits, a colon, a count, CRLF or LF. Returns
// where the next line starts, or nullptr when the line is malformed. The
// caller guarantees a line break at or after p and `digits` readable bytes
// after p (the line may be shorter: then its text fails the checks).
inline const char *ParseListLine(const char *p, std::size_t digits, Hash &hash,
                                 std::uint64_t &count) {
    if (!ParseWholeHash(p, digits, hash) || p[digits] != ':')
        return nullptr;
    const char *q = p + digits + 1;
    const char *const first = q;
    std::uint64_t v = 0;
    for (unsigned d; (d = unsigned(std::uint8_t(*q)) - '0') <= 9; ++q)
        if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, d, &v))
            return nullptr;
    if (q == first)
        return nullptr;
    q += *q == '\r';
    if (*q != '\n')
        return nullptr;
    count = v;
    return q + 1;
}

// Orders hashes of `bytes` (16 or 20) bytes as their hex texts sort.
inline int Compare(const Hash &a, const Hash &b, std::size_t bytes) {
    for (std::size_t at = 0; at < 16; at += 8) {
        const std::uint64_t x = format::LoadBigEndian64(a.data() + at);
        const std::uint64_t y = format::LoadBigEndian64(b.data() + at);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return bytes == 16 ? 0 : std::memcmp(a.data() + 16, b.data() + 16, 4);
}

inline constexpr const char *BadFormat = "ungültiges Format (erwartet HASH:ANZAHL)";
inline constexpr const char *NotSorted = "nicht aufsteigend sortiert";
inline constexpr const char *Repeated = "doppelter Hash";

[[noreturn]] inline void LineError(std::uint64_t line, const char *what) {
    throw IndexError("Zeile " + std::to_string(line) + ": " + what);
}

// Reads a whole list ("HASH:COUNT" lines sorted by hash, LF or CRLF, any
// case) from `text` in large blocks and calls take(entry) for every entry in
// order; lines with count 0 are left out. Throws IndexError naming the first
// malformed, unsorted or repeated line. Calls `progress` with the bytes read
// after each block.
template <class Take>
void ReadList(std::FILE *text, HashKind kind, Take &&take,
              const std::function<void(std::uint64_t)> &progress) {
    constexpr std::size_t BlockMax = std::size_t(4) << 20;
    constexpr std::size_t LineMax = 4096; // far beyond any valid line
    constexpr std::size_t Slack = 64;     // the line parser may look this far past a short line

    const std::size_t bytes = format::BytesOf(kind);
    const std::size_t digits = 2 * bytes;
    std::size_t block = std::size_t(64) << 10; // grows while the text goes on
    std::vector<char> buffer(block + LineMax + Slack);
    std::size_t kept = 0; // bytes of an unfinished line at the buffer's start
    std::uint64_t bytesRead = 0;
    std::uint64_t line = 0;
    Entry entry, previous;
    bool any = false;

    const auto check = [&] {
        if (entry.count == 0)
            return;
        if (any) {
            const int order = Compare(previous.hash, entry.hash, bytes);
            if (order == 0)
                LineError(line, Repeated);
            if (order > 0)
                LineError(line, NotSorted);
        }
        any = true;
        previous = entry;
        take(entry);
    };

    for (;;) {
        const std::size_t got = std::fread(buffer.data() + kept, 1, block, text);
        if (got == 0) {
            if (std::ferror(text))
                throw IndexError(std::string("Text kann nicht gelesen werden: ") +
                                 std::strerror(errno));
            if (kept > 0) { // a last line without a line break
                ++line;
                if (!ParseLine(buffer.data(), buffer.data() + kept, digits, 0, entry.hash,
                               entry.count))
                    LineError(line, BadFormat);
                check();
            }
            return;
        }
        bytesRead += got;
        const char *p = buffer.data();
        const char *const end = p + kept + got;
        const char *last = end; // just after the last line break: lines before it are whole
        while (last > p && last[-1] != '\n')
            --last;
        while (p < last) {
            ++line;
            p = ParseListLine(p, digits, entry.hash, entry.count);
            if (!p)
                LineError(line, BadFormat);
            check();
        }
        kept = std::size_t(end - p);
        if (kept > LineMax)
            LineError(line + 1, BadFormat);
        std::memmove(buffer.data(), p, kept);
        if (got == block && block < BlockMax) {
            block *= 2;
            buffer.resize(block + LineMax + Slack);
        }
        if (progress)
            progress(bytesRead);
    }
}

} // namespace hashindex::text
