#include "ResponseHeaders.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <curl/curl.h>

namespace http {

namespace {

constexpr std::chrono::seconds LongestRetryAfter{3600};

// `name` in lower case; true when the line is that header with a value part.
bool StartsWithName(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':')
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i])
            return false;
    }
    return true;
}

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

} // namespace

void ReadHeaderLine(std::string_view line, ResponseHeaders &headers) {
    if (line.starts_with("HTTP/")) {
        headers = {};
    } else if (StartsWithName(line, "etag")) {
        headers.etag = Trimmed(line.substr(5));
    } else if (StartsWithName(line, "last-modified")) {
        headers.lastModified = Trimmed(line.substr(14));
    } else if (StartsWithName(line, "retry-after")) {
        headers.retryAfter = Trimmed(line.substr(12));
    }
}

std::chrono::seconds RetryAfterDelay(std::string_view value,
                                     std::chrono::system_clock::time_point now) {
    value = Trimmed(value);
    if (value.empty())
        return std::chrono::seconds(-1);
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        long long seconds = 0;
        const auto [end, error] =
            std::from_chars(value.data(), value.data() + value.size(), seconds);
        if (error == std::errc::result_out_of_range)
            return LongestRetryAfter;
        return std::min(std::chrono::seconds(seconds), LongestRetryAfter);
    }
    const std::string text(value);
    const time_t when = curl_getdate(text.c_str(), nullptr);
    if (when < 0)
        return std::chrono::seconds(-1);
    const auto delay = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::from_time_t(when) - now);
    return std::clamp(delay, std::chrono::seconds(0), LongestRetryAfter);
}

} // namespace http
