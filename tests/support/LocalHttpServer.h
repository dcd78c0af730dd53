#pragma once

#include <httplib.h>

#include <atomic>
#include <string>
#include <thread>

// A plain HTTP server on 127.0.0.1 on a free port, run on its own thread for
// the life of the object. It answers every GET with an empty 200 and counts
// the requests it saw.
class LocalHttpServer {
public:
    LocalHttpServer() {
        FServer.Get(".*", [this](const httplib::Request &, httplib::Response &response) {
            ++FRequests;
            response.set_content("", "text/plain");
        });
        FPort = FServer.bind_to_any_port("127.0.0.1");
        // The socket listens from here on; the thread only accepts.
        FThread = std::thread([this] { FServer.listen_after_bind(); });
    }
    ~LocalHttpServer() {
        FServer.stop();
        FThread.join();
    }
    LocalHttpServer(const LocalHttpServer &) = delete;
    LocalHttpServer &operator=(const LocalHttpServer &) = delete;

    int Port() const { return FPort; }
    int Requests() const { return FRequests; }
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(FPort); }

private:
    httplib::Server FServer;
    std::atomic<int> FRequests{0};
    int FPort = 0;
    std::thread FThread;
};
