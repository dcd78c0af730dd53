#include "RangeAnswer.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <unordered_set>
#include <vector>

namespace service {

namespace {

std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find("\r\n");
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 2);
    }
    return lines;
}

constexpr std::array<std::string_view, 7> Weekdays = {"Sun", "Mon", "Tue", "Wed",
                                                      "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> Months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

} // namespace

std::string PadRange(std::string_view text, hashindex::HashKind kind, std::mt19937_64 &random) {
    const std::vector<std::string_view> lines = SplitLines(text);
    const std::size_t wanted =
        std::uniform_int_distribution<std::size_t>(PaddedLinesLeast, PaddedLinesMost)(random);
    if (lines.size() >= wanted)
        return std::string(text);

    const std::size_t digits = hashindex::SuffixDigits(kind);
    std::unordered_set<std::string_view> taken;
    for (const std::string_view line : lines)
        taken.insert(line.substr(0, digits));
    std::vector<std::string> padding;
    padding.reserve(wanted - lines.size());
    std::unordered_set<std::string> chosen;
    static constexpr char Hex[] = "0123456789ABCDEF";
    while (padding.size() < wanted - lines.size()) {
        std::string suffix(digits, '0');
        for (char &c : suffix)
            c = Hex[random() & 0x0F];
        if (taken.contains(suffix) || !chosen.insert(suffix).second)
            continue;
        padding.push_back(std::move(suffix));
    }
    std::sort(padding.begin(), padding.end());

    std::string padded;
    padded.reserve(text.size() + padding.size() * (digits + 4));
    auto real = lines.begin();
    auto fake = padding.begin();
    while (real != lines.end() || fake != padding.end()) {
        if (!padded.empty())
            padded += "\r\n";
        if (fake == padding.end() ||
            (real != lines.end() && real->substr(0, digits) < std::string_view(*fake))) {
            padded += *real++;
        } else {
            padded += *fake++;
            padded += ":0";
        }
    }
    return padded;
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
