#include "RequestLog.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace service {

namespace {

std::string Now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  int(millis));
    return text;
}

} // namespace

void RequestLog::Request(std::string_view endpoint, int status, std::string_view source,
                         double milliseconds) {
    char figures[64];
    std::snprintf(figures, sizeof figures, " status=%d", status);
    std::string line =
        Now() + " endpoint=" + std::string(endpoint) + figures + " source=" + std::string(source);
    std::snprintf(figures, sizeof figures, " ms=%.2f", milliseconds);
    Write(line + figures);
}

void RequestLog::Note(const std::string &text) {
    Write(Now() + " " + text);
}

void RequestLog::Write(std::string line) {
    line += '\n';
    // One write per line: lines of several threads never interleave.
    const char *data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(FFd, data, left);
        if (written <= 0)
            return;
        data += written;
        left -= std::size_t(written);
    }
}

} // namespace service
