#pragma once

// A plain TCP server on 127.0.0.1 whose every connection is handled by a
// script: it gets the socket and the request head it read, and writes what it
// likes (or nothing). It serves until destroyed; each connection is bounded by
// the script itself.

#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

class ScriptedServer {
public:
    using Script =
        std::function<void(int socket, const std::string &request, const ScriptedServer &server)>;

    // readRequest: whether to read the request head before the script runs.
    explicit ScriptedServer(Script script, bool readRequest = true)
        : FScript(std::move(script))
        , FReadRequest(readRequest) {
        FListener = ::socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;
        ::setsockopt(FListener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(FListener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(FListener, 8);
        socklen_t length = sizeof address;
        ::getsockname(FListener, reinterpret_cast<sockaddr *>(&address), &length);
        FPort = ntohs(address.sin_port);
        FThread = std::thread([this] { Serve(); });
    }
    ~ScriptedServer() {
        FStop = true;
        FThread.join();
        for (const auto &connection : FConnections)
            connection->thread.join();
        ::close(FListener);
    }
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;

    int Port() const { return FPort; }
    int Connections() const { return FCount; }
    bool Stopping() const { return FStop; }

    // Reads up to the blank line that ends a request head (bounded in time).
    static std::string ReadHead(int socket) {
        std::string head;
        char buffer[4096];
        for (int waited = 0; head.find("\r\n\r\n") == std::string::npos && waited < 50;) {
            pollfd ready{socket, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) {
                ++waited;
                continue;
            }
            const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            head.append(buffer, std::size_t(got));
        }
        return head;
    }
    // Whether all of the text went out (false once the client has hung up).
    static bool Send(int socket, const std::string &text) {
        for (std::size_t sent = 0; sent < text.size();) {
            const ssize_t done =
                ::send(socket, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (done <= 0)
                return false;
            sent += std::size_t(done);
        }
        return true;
    }

private:
    // A connection's thread, joined as soon as it has ended, so a long run
    // holds no ended threads (each keeps its stack until joined).
    struct Connection {
        std::atomic<bool> ended{false};
        std::thread thread;
    };

    void JoinEnded() {
        std::erase_if(FConnections, [](const std::unique_ptr<Connection> &connection) {
            if (!connection->ended)
                return false;
            connection->thread.join();
            return true;
        });
    }

    void Serve() {
        while (!FStop) {
            JoinEnded();
            pollfd ready{FListener, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            const int socket = ::accept(FListener, nullptr, nullptr);
            if (socket < 0)
                continue;
            ++FCount;
            auto connection = std::make_unique<Connection>();
            connection->thread = std::thread([this, socket, ended = &connection->ended] {
                const std::string request = FReadRequest ? ReadHead(socket) : std::string();
                FScript(socket, request, *this);
                ::close(socket);
                *ended = true;
            });
            FConnections.push_back(std::move(connection));
        }
    }

    Script FScript;
    bool FReadRequest;
    int FListener = -1;
    int FPort = 0;
    std::atomic<bool> FStop{false};
    std::atomic<int> FCount{0};
    std::thread FThread;
    std::vector<std::unique_ptr<Connection>> FConnections; // only touched by the serving thread
};
