#include "RangeAnswer.h"

#include "hashindex/Hex.h"

#include <algorithm>
#include <array>
#include <bit>
#include <ctime>

namespace service {

namespace {

// Writes the 2 * bytes hex digits of the top `bytes` bytes of `value`.
char *WriteHex(char *at, std::uint64_t value, int bytes) {
    for (int shift = 56; bytes > 0; shift -= 8, --bytes) {
        const std::size_t byte = (value >> shift) & 0xFF;
        *at++ = hashindex::hex::Pairs[2 * byte];
        *at++ = hashindex::hex::Pairs[2 * byte + 1];
    }
    return at;
}

// The first 16 hex digits of a line as a number (what orders it among
// suffixes of the same range, unless two of them are equal).
std::uint64_t LineHead(std::string_view line) {
    std::uint64_t head = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        const char c = i < line.size() ? line[i] : '0';
        const std::uint8_t digit = hashindex::hex::Value(c);
        head = head << 4 | (digit == hashindex::hex::NotHex ? 0 : digit);
    }
    return head;
}

std::uint64_t SplitMix(std::uint64_t &state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The fake lines' heads are drawn and sorted first; the rest of each fake
// suffix is drawn as it is written. False when a head equals another or a
// real line's (about once in 2^50 answers): the caller draws again.
bool TryPad(std::string_view text, std::size_t realLines, std::size_t wanted, std::size_t digits,
            PadRandom &random, std::string &out) {
    const std::size_t fakes = wanted - realLines;
    std::array<std::uint64_t, PaddedLinesMost> heads;
    for (std::size_t i = 0; i < fakes; ++i)
        heads[i] = random();
    std::sort(heads.begin(), heads.begin() + std::ptrdiff_t(fakes));
    if (std::adjacent_find(heads.begin(), heads.begin() + std::ptrdiff_t(fakes)) !=
        heads.begin() + std::ptrdiff_t(fakes))
        return false;

    const std::size_t realBytes = realLines == 0 ? 0 : text.size() - 2 * (realLines - 1);
    out.resize(realBytes + fakes * (digits + 2) + 2 * (wanted - 1));
    char *at = out.data();
    const std::size_t tailDigits = digits - 16;
    std::size_t next = 0; // the next fake
    bool first = true;
    const auto separate = [&] {
        if (!first) {
            *at++ = '\r';
            *at++ = '\n';
        }
        first = false;
    };
    const auto writeFake = [&] {
        separate();
        at = WriteHex(at, heads[next++], 8);
        for (std::size_t left = tailDigits; left > 0;) {
            const std::uint64_t bits = random();
            const std::size_t now = std::min<std::size_t>(left, 16);
            at = WriteHex(at, bits, int(now / 2));
            if (now % 2)
                *at++ = hashindex::hex::Digits[bits & 0x0F];
            left -= now;
        }
        *at++ = ':';
        *at++ = '0';
    };
    while (!text.empty()) {
        const std::size_t end = text.find("\r\n");
        const std::string_view line = text.substr(0, end);
        const std::uint64_t head = LineHead(line);
        while (next < fakes && heads[next] < head)
            writeFake();
        if (next < fakes && heads[next] == head)
            return false;
        separate();
        at = std::copy(line.begin(), line.end(), at);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 2);
    }
    while (next < fakes)
        writeFake();
    return true;
}

constexpr std::array<std::string_view, 7> Weekdays = {"Sun", "Mon", "Tue", "Wed",
                                                      "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> Months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

} // namespace

PadRandom::PadRandom(std::uint64_t seed) {
    for (std::uint64_t &word : FState)
        word = SplitMix(seed);
}

std::uint64_t PadRandom::operator()() {
    const std::uint64_t result = std::rotl(FState[1] * 5, 7) * 9;
    const std::uint64_t t = FState[1] << 17;
    FState[2] ^= FState[0];
    FState[3] ^= FState[1];
    FState[1] ^= FState[2];
    FState[0] ^= FState[3];
    FState[2] ^= t;
    FState[3] = std::rotl(FState[3], 45);
    return result;
}

void PadRange(std::string_view text, hashindex::HashKind kind, PadRandom &random,
              std::string &out) {
    const std::size_t realLines =
        text.empty() ? 0 : 1 + std::size_t(std::count(text.begin(), text.end(), '\n'));
    const std::size_t wanted =
        PaddedLinesLeast + random.Below(PaddedLinesMost - PaddedLinesLeast + 1);
    if (realLines >= wanted) {
        out.assign(text);
        return;
    }
    const std::size_t digits = hashindex::SuffixDigits(kind);
    while (!TryPad(text, realLines, wanted, digits, random, out)) {
    }
}

std::string EntityTag(std::uint64_t fingerprint) {
    static constexpr char Hex[] = "0123456789abcdef";
    std::string tag = "\"";
    for (int shift = 60; shift >= 0; shift -= 4)
        tag += Hex[(fingerprint >> shift) & 0x0F];
    tag += '"';
    return tag;
}

bool TagMatches(std::string_view ifNoneMatch, std::string_view etag) {
    const auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
            s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
            s.remove_suffix(1);
        return s;
    };
    if (trim(ifNoneMatch) == "*")
        return true;
    while (!ifNoneMatch.empty()) {
        const std::size_t comma = ifNoneMatch.find(',');
        std::string_view tag = trim(ifNoneMatch.substr(0, comma));
        if (tag.starts_with("W/"))
            tag.remove_prefix(2);
        if (tag == etag)
            return true;
        if (comma == std::string_view::npos)
            break;
        ifNoneMatch.remove_prefix(comma + 1);
    }
    return false;
}

std::string HttpDate(std::int64_t unixSeconds) {
    const std::time_t time = static_cast<std::time_t>(unixSeconds);
    std::tm parts{};
    gmtime_r(&time, &parts);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                  Weekdays[parts.tm_wday].data(), parts.tm_mday, Months[parts.tm_mon].data(),
                  parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
    // "Sun, 06 Nov 1994 08:49:37 GMT": fixed widths.
    if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT")
        return std::nullopt;
    const auto number = [&](std::size_t at, std::size_t width, int &out) {
        out = 0;
        for (std::size_t i = at; i < at + width; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return false;
            out = out * 10 + (text[i] - '0');
        }
        return true;
    };
    std::tm parts{};
    int year = 0;
    const auto month = std::find(Months.begin(), Months.end(), text.substr(8, 3));
    if (month == Months.end() || !number(5, 2, parts.tm_mday) || !number(12, 4, year) ||
        !number(17, 2, parts.tm_hour) || !number(20, 2, parts.tm_min) ||
        !number(23, 2, parts.tm_sec) || text[19] != ':' || text[22] != ':')
        return std::nullopt;
    parts.tm_mon = int(month - Months.begin());
    parts.tm_year = year - 1900;
    return static_cast<std::int64_t>(timegm(&parts));
}

} // namespace service
