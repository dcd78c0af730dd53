#pragma once

// What the project reads of an answer's header lines as libcurl hands them
// over, and the pause a Retry-After asks for. Plain C++, no Qt.

#include <chrono>
#include <string>
#include <string_view>

namespace http {

// The header values the service and the tool use, each as sent without the
// blanks and line break around it; empty when the answer had none.
struct ResponseHeaders {
    std::string etag;
    std::string lastModified;
    std::string retryAfter;
};

// Takes one header line with its line break; names match in any case, and of
// a header sent twice the last one counts. A status line begins a new answer
// (after a 1xx or a redirect), so what an earlier one said is forgotten.
void ReadHeaderLine(std::string_view line, ResponseHeaders &headers);

// The delay a Retry-After value asks for, in either of its forms: seconds or
// an HTTP date (RFC 1123, RFC 850 or asctime). At most an hour; a date in the
// past is 0. Negative when the value is empty or cannot be read.
std::chrono::seconds RetryAfterDelay(std::string_view value,
                                     std::chrono::system_clock::time_point now);

} // namespace http
