#pragma once

// GET requests to servers on the network, all on one thread of their own
// that runs an http::MultiDriver: the event loop of the HTTP server never
// waits for one, and connections to the same server are reused.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace http {
class MultiDriver;
}

namespace service {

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
};

class Upstream {
public:
    struct Settings {
        std::chrono::milliseconds timeout{10000};
        std::string caFile;
        std::string userAgent = "Brenvik-Lekmora-Dienst/1.2";
        std::size_t maxBody = 4u << 20;
        std::size_t maxTransfers = 256;
    };
    using Done = std::function<void(UpstreamAnswer)>;
    struct Transfer; // one running GET, for libcurl's callbacks

    explicit Upstream(Settings settings);
    // Ends transfers still running without calling their completion.
    ~Upstream();
    Upstream(const Upstream &) = delete;
    Upstream &operator=(const Upstream &) = delete;

    // Starts a GET with the extra header lines ("Name: value"). `done` runs
    // once, on the upstream thread, and must only hand the answer on.
    void Get(std::string url, std::vector<std::string> headers, Done done);

private:
    void Run();
    void StartWaiting();
    void Finish(Transfer &transfer, int result);

    Settings FSettings;
    std::mutex FLock;
    std::vector<std::unique_ptr<Transfer>> FWaiting; // under FLock
    std::size_t FCount = 0;                          // waiting and running, under FLock
    bool FStop = false;                              // under FLock
    std::vector<std::unique_ptr<Transfer>> FRunning; // upstream thread only
    std::unique_ptr<http::MultiDriver> FDriver;      // upstream thread only, but for Wake
    std::thread FThread;
};

} // namespace service
