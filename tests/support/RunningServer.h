#pragma once

// A cpp-httplib server (plain or TLS) on 127.0.0.1 on a free port, serving on
// its own thread for the life of the object. Every request it sees is
// recorded, with its request target as sent and its headers.

#include <httplib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct SeenRequest {
    std::string target; // path and query exactly as on the request line
    httplib::Headers headers;
};

// Waits (a few seconds at most) until a server started on another thread
// has entered its accept loop: a stop() before that is not seen by the loop,
// which would then run on and never let its thread be joined.
inline void WaitUntilListening(const httplib::Server &server) {
    for (int i = 0; i < 5000 && !server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

template <typename ServerType> class RunningServer {
public:
    template <typename... Args>
    explicit RunningServer(Args &&...args)
        : FServer(std::forward<Args>(args)...) {
        // One request a connection, answered with "Connection: close", so
        // stopping never waits on an idle one. The request itself may come
        // late on a busy machine: with no wait at all (a time-out of 0) the
        // server closed a connection whose request came 10 ms after it
        // opened, and the client got no answer.
        FServer.set_keep_alive_max_count(1);
        FServer.set_keep_alive_timeout(5);
        FServer.set_pre_routing_handler(
            [this](const httplib::Request &request, httplib::Response &) {
                const std::lock_guard<std::mutex> hold(FLock);
                FSeen.push_back({request.target, request.headers});
                return httplib::Server::HandlerResponse::Unhandled;
            });
    }
    ~RunningServer() { Stop(); }
    RunningServer(const RunningServer &) = delete;
    RunningServer &operator=(const RunningServer &) = delete;

    ServerType &Server() { return FServer; }

    // Call after the routes are set.
    void Start() {
        FPort = FServer.bind_to_any_port("127.0.0.1");
        // The socket listens from here on; the thread only accepts.
        FThread = std::thread([this] { FServer.listen_after_bind(); });
        WaitUntilListening(FServer);
    }
    void Stop() {
        if (!FThread.joinable())
            return;
        FServer.stop();
        FThread.join();
    }

    int Port() const { return FPort; }
    std::vector<SeenRequest> Seen() {
        const std::lock_guard<std::mutex> hold(FLock);
        return FSeen;
    }
    int Requests() {
        const std::lock_guard<std::mutex> hold(FLock);
        return int(FSeen.size());
    }

private:
    ServerType FServer;
    std::mutex FLock;
    std::vector<SeenRequest> FSeen;
    int FPort = 0;
    std::thread FThread;
};

using PlainServer = RunningServer<httplib::Server>;
using TlsServer = RunningServer<httplib::SSLServer>;
