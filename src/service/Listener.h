#pragma once

// The accept loop of the HTTP server: takes every connection that waits,
// admits it under the connection cap (Connections) and starts its Session on
// a strand of its own.

#include "Session.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace service {

// Its handlers run on a strand of their own. Not thread-safe but for Close().
class Listener {
public:
    Listener(Loop &loop, SessionShared &shared);

    // Binds and listens. Throws ConfigError when the address is no address
    // or cannot be taken.
    void Listen(const std::string &address, std::uint16_t port);
    std::uint16_t Port() const { return FPort; }
    // Starts accepting (on the loops, once they run).
    void Accept();
    // Stops accepting; from any thread.
    void Close();

private:
    void OnAccept(boost::system::error_code error, Socket socket);
    // Starts a session for an accepted connection, or closes it.
    void Take(Socket socket);

    using Acceptor = boost::asio::ip::tcp::acceptor::rebind_executor<Strand>::other;
    using Timer = boost::asio::basic_waitable_timer<
        std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>, Strand>;

    Loop &FLoop;
    SessionShared &FShared;
    Acceptor FAcceptor;
    Timer FRetry;
    std::uint16_t FPort = 0;
};

} // namespace service
