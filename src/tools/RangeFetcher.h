#pragma once

// Fetches range answers with an http::MultiDriver: many transfers in flight,
// HTTP/2 multiplexing where the server offers it, and retries with back-off
// for what passes (429, 5xx, resets, time-outs), honouring Retry-After. A
// range that still fails after its last try ends the run, and so does at once
// a 503 that the server marks as lasting (FetchFailure::Lasting).

#include "ToolError.h"
#include "hashindex/HashIndex.h"
#include "http/Curl.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace indextool {

class Progress;

struct FetchSettings {
    std::string base; // the request is base + 5 upper-case hex digits
    hashindex::HashKind kind = hashindex::HashKind::Sha1;
    int parallel = 64;
    int maxTries = 10;
    std::chrono::milliseconds firstBackoff{500};
    std::chrono::seconds maxBackoff{30};
    std::size_t maxBody = 16 * 1024 * 1024;
    // The longest pause a Retry-After is followed for (http::RetryAfterDelay
    // reads at most an hour); an interactive command may want less.
    std::chrono::seconds longestRetryAfter{3600};
    // Header lines sent with every request, such as "Add-Padding: true";
    // written by the caller, so without line breaks.
    std::vector<std::string> requestHeaders;
    http::TransportSettings transport;
};

// A range that could not be fetched for good: a refused answer, its last try
// failed, or a server that no longer answers. The message is worded for a
// download; Reason() is what went wrong alone ("HTTP 404",
// "Zeitüberschreitung"), for a command that words the failure its own way.
// Neither names a range or an address.
class FetchFailure : public ToolError {
public:
    FetchFailure(std::string reason, const std::string &message)
        : ToolError(ExitNetwork, message)
        , FReason(std::move(reason)) {}
    // A refusal that the server marked as lasting, with its text.
    FetchFailure(std::string reason, const std::string &message, std::string serverText)
        : ToolError(ExitNetwork, message)
        , FReason(std::move(reason))
        , FLasting(true)
        , FServerText(std::move(serverText)) {}
    const std::string &Reason() const { return FReason; }
    // The server said that trying again will not help: a 503 (or another
    // status that would be tried again) with the header "Lekmora-Unavailable",
    // which the local service sends when its index is a compact one and holds
    // no ranges. Such an answer is never tried again; a 503 without it (a busy
    // moment, with or without Retry-After) is.
    bool Lasting() const { return FLasting; }
    // The body of that answer as sent, cut to at most LastingTextMax bytes at
    // a character; empty for any other failure. Neither made safe for a
    // terminal nor checked for what it names: a command that shows it does both.
    const std::string &ServerText() const { return FServerText; }
    static constexpr std::size_t LastingTextMax = 1000;

private:
    std::string FReason;
    bool FLasting = false;
    std::string FServerText;
};

struct FetchedRange {
    std::uint32_t prefix = 0;
    bool unchanged = false; // 304 to a conditional request
    std::string_view body;
    hashindex::RangeMeta meta;  // the answer's ETag and Last-Modified
    hashindex::RangeMeta asked; // the validators the request was made with
};

struct FetchCounts {
    std::uint64_t answers = 0;
    std::uint64_t unchanged = 0;
    std::uint64_t retries = 0;
};

class RangeFetcher {
public:
    // Validators of a range for a conditional request; both empty for a plain one.
    using Validators = std::function<hashindex::RangeMeta(std::uint32_t prefix)>;
    // Takes an answer; throwing hashindex::IndexError makes it a failed try,
    // anything else ends the run and leaves Run as it is.
    using Sink = std::function<void(const FetchedRange &)>;
    // Called often with the number of ranges finished in this run.
    using Tick = std::function<void(std::uint64_t finished)>;

    // Throws ToolError(ExitUsage) for a base that is no http or https address.
    explicit RangeFetcher(FetchSettings settings);

    // Fetches every prefix of `todo` once (again only after a failed try).
    // Throws FetchFailure when a range fails for good, ToolError(ExitNetwork)
    // when libcurl fails, ToolError(ExitInterrupted) on Ctrl+C.
    FetchCounts Run(const std::vector<std::uint32_t> &todo, const Validators &validators,
                    const Sink &sink, const Tick &tick, Progress &progress);

private:
    FetchSettings FSettings;
};

// The pause before the next try of a range as a window to pick from:
// `first` doubled for each failed try after the first, at most `most`, and
// its upper half, so that the retries of many ranges do not arrive at once.
struct BackoffWindow {
    std::chrono::milliseconds shortest;
    std::chrono::milliseconds longest;
};
BackoffWindow Backoff(int tries, std::chrono::milliseconds first, std::chrono::milliseconds most);

// The pause after `tries` failed tries: what Retry-After asked for (`retryAfter`
// not negative, as http::RetryAfterDelay reads it) up to the settings'
// longestRetryAfter, otherwise a pick from the back-off window.
std::chrono::milliseconds RetryPause(std::chrono::seconds retryAfter, int tries,
                                     const FetchSettings &settings, std::minstd_rand &random);

} // namespace indextool
