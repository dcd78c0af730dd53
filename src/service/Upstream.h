#pragma once

// The real UpstreamPort: GET requests to servers on the network, all on one
// thread of its own that runs an http::MultiDriver, so that the HTTP server's
// threads never wait for one and connections to the same server are reused.

#include "UpstreamPort.h"
#include "lekmora/Version.h"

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

// Costs a thread and a libcurl multi handle. At most maxTransfers run or wait
// at once; more are answered Busy at once. Throws http::CurlError when libcurl
// cannot be set up.
class Upstream final : public UpstreamPort {
public:
    struct Settings {
        std::chrono::milliseconds timeout{10000};
        std::string caFile;
        std::string userAgent = std::string("Brenvik-Lekmora-Dienst/") + lekmora::Version;
        std::size_t maxBody = 4u << 20;
        std::size_t maxTransfers = 256;
    };
    struct Transfer; // one running GET, for libcurl's callbacks

    explicit Upstream(Settings settings);
    // Ends transfers still running without calling their completion.
    ~Upstream();
    Upstream(const Upstream &) = delete;
    Upstream &operator=(const Upstream &) = delete;

    // See UpstreamPort::Get; `done` runs on the upstream thread.
    void Get(std::string url, std::vector<std::string> headers, Done done) override;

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
