#pragma once

// The service's log on standard error: one line per request with the
// endpoint, status, source and duration, and notes about the sources. It
// never takes a password, digest, prefix or address: its callers have none
// to give.

#include <string>
#include <string_view>

namespace service {

// Thread-safe: each line goes out in one write(2). A failed write is
// dropped; nothing throws but bad_alloc.
class RequestLog {
public:
    explicit RequestLog(int fd = 2)
        : FFd(fd) {}

    void Request(std::string_view endpoint, int status, std::string_view source,
                 double milliseconds);
    void Note(const std::string &text);

private:
    void Write(std::string line);
    int FFd;
};

} // namespace service
