#pragma once

// One connection of the HTTP server: it owns the socket, reads one request
// head at a time, hands it to the handlers (Respond) and writes their reply,
// and keeps the connection's timers.

#include "Connections.h"
#include "Handlers.h"
#include "RequestLog.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace service {

// The one event loop, run by every thread of the server: whichever thread is
// free takes the next ready connection.
using Loop = boost::asio::io_context;
// A connection's steps run one at a time on its strand of the loop, named by
// its type: no type-erased executor to go through on every operation.
using Strand = boost::asio::strand<Loop::executor_type>;
using Socket = boost::asio::ip::tcp::socket::rebind_executor<Strand>::other;

// What the sessions of one server share; it outlives them.
struct SessionShared {
    const Sources &sources; // its `stopping` also stops the sessions
    Connections &connections;
    RequestLog &log;
    std::chrono::milliseconds idleTimeout;
    std::chrono::milliseconds requestTimeout;
    std::uint32_t accessLogEvery = 1;       // every n-th request is logged; 0: none
    std::atomic<std::uint64_t> answered{0}; // counted only while the log is on
};

// Waits for a request, reads its head, answers it (now, or when the network
// has answered) and waits for the next one while the client keeps the
// connection. One request at a time: the next one, even when it is already
// here, is read once the answer is written. Its steps run on its strand, on
// whichever thread of the loop is free, never two at once. Lives as long as
// an operation or a pending answer holds it.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(Socket socket, SessionShared &shared);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Registers the session and waits for its first request.
    void Run();
    // On drain: closes the connection if it waits for a request, else
    // after its answer. From any thread.
    void StopIfIdle();
    // When the connection cap is reached: closes the connection if it
    // still waits for its next request. From any thread.
    void Shed();

    // The registry's entry, for Connections only.
    Connections::Place &RegistryPlace() { return FPlace; }

private:
    using Stream = boost::beast::basic_stream<boost::asio::ip::tcp, Strand>;
    using Clock = std::chrono::steady_clock;
    using Timer = boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>, Strand>;
    // What the timer watches.
    enum class Wait { None, Idle, Request };

    void DoWait();
    void OnReadable(boost::system::error_code error);
    void DoRead();
    void OnRead(boost::system::error_code error);
    void DoWrite(Reply reply);
    void OnWrite(boost::system::error_code error, bool keep);
    void DoClose();
    // A request is being answered from here on.
    void Begin();

    void Watch(Wait wait, std::chrono::milliseconds after);
    void WaitUntil(Clock::time_point at);
    void OnTimer();

    Stream FStream;
    SessionShared &FShared;
    Timer FTimer;
    boost::beast::flat_buffer FBuffer;
    std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> FParser;
    Response FResponse;
    Clock::time_point FStarted;  // of the request, while the access log is on
    Clock::time_point FDeadline; // of what the timer watches
    Clock::time_point FTimerAt;  // when its wait ends
    std::uint32_t FTimerRound = 0;
    Wait FWait = Wait::None;
    bool FTimerPending = false;
    bool FBusy = false;
    bool FWaiting = false; // for the first byte of the next request
    bool FLate = false;    // the request time ran out while its head was read
    Connections::Place FPlace;
};

} // namespace service
