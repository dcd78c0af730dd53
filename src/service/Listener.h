#pragma once

// The accept loop of the HTTP server: takes every connection that waits,
// admits it under the connection cap (Connections) and starts its Session,
// spreading the sessions over the loops in turn.

#include "Session.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace service {

// Its handlers run on the first loop. Not thread-safe but for Close().
class Listener {
public:
    Listener(const std::vector<std::unique_ptr<Loop>> &loops, SessionShared &shared);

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

    const std::vector<std::unique_ptr<Loop>> &FLoops;
    SessionShared &FShared;
    boost::asio::ip::tcp::acceptor FAcceptor; // on the first loop
    boost::asio::steady_timer FRetry;
    std::size_t FNextLoop = 0;
    std::uint16_t FPort = 0;
};

} // namespace service
