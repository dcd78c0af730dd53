#include "Listener.h"

#include "ServiceConfig.h"

#include <boost/asio/post.hpp>

namespace service {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A client that sends requests without reading the answers gets no more than
// this much of them ahead (the kernel doubles it); then its next request
// waits until it reads, and others are answered meanwhile.
constexpr int SendBufferBytes = 128 * 1024;
// Connections taken at once when several wait to be accepted.
constexpr int AcceptBatch = 64;

} // namespace

Listener::Listener(Loop &loop, SessionShared &shared)
    : FLoop(loop)
    , FShared(shared)
    , FAcceptor(asio::make_strand(loop))
    , FRetry(FAcceptor.get_executor()) {}

void Listener::Listen(const std::string &address, std::uint16_t port) {
    boost::system::error_code error;
    const auto ip = asio::ip::make_address(address, error);
    if (error)
        throw ConfigError("Ungültige Adresse zum Lauschen: " + address);
    const tcp::endpoint endpoint(ip, port);
    FAcceptor.open(endpoint.protocol(), error);
    if (!error)
        FAcceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error)
        FAcceptor.bind(endpoint, error);
    if (!error)
        FAcceptor.listen(asio::socket_base::max_listen_connections, error);
    if (!error)
        FAcceptor.non_blocking(true, error); // Accept() takes what waits, never waits
    if (error)
        throw ConfigError("Der Dienst kann nicht auf " + address + ":" + std::to_string(port) +
                          " lauschen: " + error.message());
    FPort = FAcceptor.local_endpoint().port();
}

void Listener::Accept() {
    FAcceptor.async_accept(asio::make_strand(FLoop),
                           [this](boost::system::error_code error, Socket socket) {
                               OnAccept(error, std::move(socket));
                           });
}

void Listener::OnAccept(boost::system::error_code error, Socket socket) {
    if (error == asio::error::operation_aborted || !FAcceptor.is_open())
        return;
    if (!error) {
        Take(std::move(socket));
        // Every other connection already waiting is taken now, not one per
        // turn of the loop, which under load left a new client waiting
        // behind each request queued before it.
        for (int more = 0; more < AcceptBatch && !error; ++more) {
            Socket another = FAcceptor.accept(asio::make_strand(FLoop), error);
            if (!error)
                Take(std::move(another));
        }
        if (!error || error == asio::error::would_block || error == asio::error::try_again) {
            Accept();
            return;
        }
    }
    // Out of descriptors (some other part holds more than its share) or
    // memory: make room and try again shortly instead of spinning.
    if (error == asio::error::no_descriptors || error == asio::error::no_memory)
        FShared.connections.ShedIdle();
    FRetry.expires_after(std::chrono::milliseconds(100));
    FRetry.async_wait([this](boost::system::error_code waited) {
        if (!waited && FAcceptor.is_open())
            Accept();
    });
}

void Listener::Take(Socket socket) {
    if (FShared.sources.stopping || !FShared.connections.Admit())
        return; // closed with `socket`
    // Answers go out whole at once: nothing for Nagle to gather.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::send_buffer_size(SendBufferBytes), ignored);
    std::make_shared<Session>(std::move(socket), FShared)->Run();
}

void Listener::Close() {
    asio::post(FAcceptor.get_executor(), [this] {
        boost::system::error_code ignored;
        FAcceptor.close(ignored);
        FRetry.cancel();
    });
}

} // namespace service
