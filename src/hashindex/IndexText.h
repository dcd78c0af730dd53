#pragma once

// Reading "HEX:COUNT" lines: the whole list for the text builder and one
// range answer. Internal to the library (and its fuzz target); hot paths, so
// no allocation per line and no streams.

#include "HashIndex.h"
#include "IndexFormat.h"

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
// (0 is the first digit of byte 0, its upper nibble). False on any non-hex character.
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
        const std::uint8_t left = HexValue[std::uint8_t(p[0])];
        const std::uint8_t right = HexValue[std::uint8_t(p[1])];
        bad |= left | right;
        *o++ = std::uint8_t((left << 4) | (right & 0x0f));
    }
    if (digits == 1) {
        const std::uint8_t v = HexValue[std::uint8_t(*p)];
        bad |= v;
        *o = std::uint8_t((v << 4) | (*o & 0x0f));
    }
    return (bad & 0xf0) == 0;
}

#if defined(__SSE2__)
// Sixteen hex digits into eight bytes (the low half of `bytes`); false when
// any is no hex digit.
__attribute__((always_inline)) inline bool ParseSixteenHex(const char *p, __m128i &bytes) {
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
    bytes = _mm_packus_epi16(pairs, pairs);
    return _mm_movemask_epi8(_mm_or_si128(isDigit, isLetter)) == 0xffff;
}
#endif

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
    return ParseNibbles(p, digits, firstNibble, hash) && ParseCount(p + digits + 1, end, count);
}

// One line of a list as numbers: the hash in three big-endian words, `first`
// (bytes 0-7), `second` (8-15) and `third` (16-19, zero for NTLM), so that
// comparing them orders hashes, and the count.
struct ListLine {
    std::uint64_t first = 0, second = 0;
    std::uint32_t third = 0;
    std::uint64_t count = 0;

    static ListLine Of(const Hash &hash, std::uint64_t count) {
        return {format::LoadBigEndian64(hash.data()), format::LoadBigEndian64(hash.data() + 8),
                format::LoadBigEndian32(hash.data() + 16), count};
    }
    std::uint32_t Prefix() const { return std::uint32_t(first >> 44); }
    void Store(Entry &entry) const {
        format::StoreBigEndian64(entry.hash.data(), first);
        format::StoreBigEndian64(entry.hash.data() + 8, second);
        format::StoreBigEndian32(entry.hash.data() + 16, third);
        entry.count = count;
    }
    bool operator==(const ListLine &other) const {
        return first == other.first && second == other.second && third == other.third;
    }
    bool operator<(const ListLine &other) const {
        return first != other.first     ? first < other.first
               : second != other.second ? second < other.second
                                        : third < other.third;
    }
};

// One line of a list at p, for the text builder's inner loop: a whole hash
// of `digits` (32 or 40) hex digits, a colon, a count, CRLF or LF. Returns
// where the next line starts, or nullptr when the line is malformed. The
// caller guarantees a line break at or after p and `digits` readable bytes
// after p (the line may be shorter: then its text fails the checks). The
// result stays in registers: nothing is stored and read back at once.
__attribute__((always_inline)) inline const char *ParseListLine(const char *p, std::size_t digits,
                                                                ListLine &line) {
#if defined(__SSE2__)
    __m128i first, second, third = _mm_setzero_si128();
    // Both halves are parsed whatever the first gives: no branch to mispredict.
    int ok = int(ParseSixteenHex(p, first)) & int(ParseSixteenHex(p + 16, second));
    if (digits == 40)
        ok &= int(ParseSixteenHex(p + 24, third)); // bytes 12 to 19; 16 to 19 are new
    if (!ok || p[digits] != ':')
        return nullptr;
#else
    Hash hash{};
    if (!ParseNibbles(p, digits, 0, hash) || p[digits] != ':')
        return nullptr;
#endif
    const char *q = p + digits + 1;
    const char *const start = q;
    std::uint64_t v = 0;
    for (unsigned d; (d = unsigned(std::uint8_t(*q)) - '0') <= 9; ++q)
        if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, d, &v))
            return nullptr;
    if (q == start)
        return nullptr;
    q += *q == '\r';
    if (*q != '\n')
        return nullptr;
#if defined(__SSE2__)
    line.first = __builtin_bswap64(std::uint64_t(_mm_cvtsi128_si64(first)));
    line.second = __builtin_bswap64(std::uint64_t(_mm_cvtsi128_si64(second)));
    line.third = __builtin_bswap32(std::uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(third, 4))));
    line.count = v;
#else
    line = ListLine::Of(hash, v);
#endif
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

inline constexpr std::size_t ListLineLimit = 4096; // far beyond any valid line
inline constexpr std::size_t Slack = 64; // the line parser may look this far past a line start

inline constexpr const char *BadFormat = "ungültiges Format (erwartet HASH:ANZAHL)";
inline constexpr const char *NotSorted = "nicht aufsteigend sortiert";
inline constexpr const char *Repeated = "doppelter Hash";

// A bad line: the text names the line; `line` and `problem` let a caller
// that read a part of the list alone renumber it.
class LineFault : public IndexError {
public:
    LineFault(std::uint64_t line, const char *problem)
        : IndexError("Zeile " + std::to_string(line) + ": " + problem)
        , line(line)
        , problem(problem) {}
    std::uint64_t line;
    const char *problem;
};

[[noreturn]] inline void LineError(std::uint64_t line, const char *what) {
    throw LineFault(line, what);
}

// Reads a list ("HASH:COUNT" lines sorted by hash, LF or CRLF, any case), or
// a part of one, and calls take(line) with a ListLine for every entry in
// order; lines with count 0 are left out (but must be in order too). Throws
// LineFault naming the first malformed, unsorted or repeated line, numbering
// the lines of what it was given from 1.
template <class Take> class ListReader {
public:
    ListReader(HashKind kind, Take &take)
        : FBytes(format::BytesOf(kind))
        , FTake(take) {}

    // Whole lines, the last one maybe without its line break.
    void ReadSpan(const char *begin, const char *end) {
        const char *last = end; // just after the last line break
        while (last > begin && last[-1] != '\n')
            --last;
        const char *const limit = std::min(last, end - std::min<std::size_t>(Slack, end - begin));
        Rest(WholeLines(begin, limit), end);
    }

    std::uint64_t Lines() const { return FLine; }
    // The first and the last line read, whatever their counts; nothing before any.
    bool Any() const { return FAny; }
    const ListLine &First() const { return FFirst; }
    const ListLine &Last() const { return FPrevious; }

private:
    // Every line that starts before `limit`; each has a line break after it
    // and `Slack` readable bytes after its start. Returns where it stopped.
    // The reader's state stays in locals while the lines run: stores of the
    // lines taken could otherwise alias the members and send them to memory
    // on every line.
    const char *WholeLines(const char *p, const char *limit) {
        const std::size_t digits = 2 * FBytes;
        std::uint64_t number = FLine;
        ListLine previous = FPrevious;
        bool any = FAny;
        while (p < limit) {
            ++number;
            ListLine line; // a local: it stays in registers
            p = ParseListLine(p, digits, line);
            if (!p)
                Fail(number, previous, any, BadFormat);
            Check(line, number, previous, any);
        }
        FLine = number;
        FPrevious = previous;
        FAny = any;
        return p;
    }

    // Keeps the state of the lines before the bad one and reports it. Takes
    // copies, so that the caller's locals stay its own.
    [[noreturn]] __attribute__((noinline, cold)) void Fail(std::uint64_t number, ListLine previous,
                                                           bool any, const char *problem) {
        FLine = number;
        FPrevious = previous;
        FAny = any;
        LineError(number, problem);
    }

    // The rest of a text after its last whole line: lines, then maybe one
    // without a line break, copied where the parser may look past them.
    void Rest(const char *p, const char *end) {
        if (std::size_t(end - p) > ListLineLimit)
            LineError(FLine + 1, BadFormat);
        std::vector<char> copy(p, end);
        copy.resize(copy.size() + Slack, '\0');
        const char *const begin = copy.data();
        const char *const stop = begin + (end - p);
        const char *last = stop; // just after the last line break
        while (last > begin && last[-1] != '\n')
            --last;
        const char *q = WholeLines(begin, last);
        if (q < stop) {
            ++FLine;
            Hash hash{};
            std::uint64_t count = 0;
            if (!ParseLine(q, stop, 2 * FBytes, 0, hash, count))
                LineError(FLine, BadFormat);
            Check(ListLine::Of(hash, count), FLine, FPrevious, FAny);
        }
    }

    // Checks line `number` against the one before and takes it; the state
    // is the caller's (locals in the loop over whole lines).
    __attribute__((always_inline)) void Check(const ListLine &line, std::uint64_t number,
                                              ListLine &previous, bool &any) {
        if (any) {
            if (line == previous)
                Fail(number, previous, any, Repeated);
            if (line < previous)
                Fail(number, previous, any, NotSorted);
        } else {
            FFirst = line;
            any = true;
        }
        previous = line;
        if (line.count != 0)
            FTake(line);
    }

    const std::size_t FBytes;
    Take &FTake;
    std::uint64_t FLine = 0;
    ListLine FFirst, FPrevious;
    bool FAny = false;
};

} // namespace hashindex::text
