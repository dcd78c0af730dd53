#pragma once

// The one thing the handlers ask of the network: a GET with a few header
// lines, answered later. Upstream is the real one; tests hand the handlers a
// fake.

#include <functional>
#include <string>
#include <vector>

namespace service {

// What became of one GET to the network.
struct UpstreamAnswer {
    enum class Outcome {
        Answered, // status and body are set
        TimedOut, // no whole answer within the time limit
        Failed,   // no connection, refused, broken transfer
        TooLarge, // the body passed the size limit
        Busy,     // too many transfers at once; not started
    };
    Outcome outcome = Outcome::Failed;
    long status = 0;
    std::string body;
    std::string retryAfter; // the header's value, printable ASCII only
    std::string etag;       // the validators, printable ASCII only
    std::string lastModified;
};

// Starts GET requests to servers on the network. Implementations are
// thread-safe.
class UpstreamPort {
public:
    using Done = std::function<void(UpstreamAnswer)>;

    // Starts a GET of `url` with the extra header lines ("Name: value").
    // `done` runs exactly once: at once (Busy, Failed) or later on a thread of
    // the implementation's, which it must not hold up: it hands the answer on.
    virtual void Get(std::string url, std::vector<std::string> headers, Done done) = 0;

protected:
    ~UpstreamPort() = default;
};

} // namespace service
