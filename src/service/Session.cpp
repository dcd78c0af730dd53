#include "Session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::uint32_t HeaderLimit = 8192;
constexpr auto WriteTimeout = std::chrono::seconds(30);

} // namespace

Session::Session(Socket socket, SessionShared &shared)
    : FStream(std::move(socket))
    , FShared(shared)
    , FTimer(FStream.get_executor()) {}

Session::~Session() {
    FShared.connections.Unregister(this, FPlace);
}

void Session::Run() {
    FShared.connections.Register(this, shared_from_this());
    asio::dispatch(FStream.get_executor(), [self = shared_from_this()] { self->DoWait(); });
}

void Session::StopIfIdle() {
    asio::post(FStream.get_executor(), [self = shared_from_this()] {
        if (!self->FBusy)
            self->DoClose();
    });
}

void Session::Shed() {
    asio::post(FStream.get_executor(), [self = shared_from_this()] {
        if (self->FWaiting)
            self->DoClose();
    });
}

void Session::DoWait() {
    if (FShared.sources.stopping) {
        DoClose();
        return;
    }
    FBusy = false;
    FParser.emplace();
    FParser->header_limit(HeaderLimit);
    if (FBuffer.size() > 0) { // the next request's bytes came with the last one
        DoRead();
        return;
    }
    // Nothing of the next request yet: wait without a read buffer, for the
    // idle time at most, listed for shedding meanwhile.
    FWaiting = true;
    FShared.connections.ListIdle(this, FPlace, true);
    Watch(Wait::Idle, FShared.idleTimeout);
    FStream.socket().async_wait(
        tcp::socket::wait_read,
        [self = shared_from_this()](beast::error_code error) { self->OnReadable(error); });
}

void Session::OnReadable(beast::error_code error) {
    FWaiting = false;
    FWait = Wait::None;
    FShared.connections.ListIdle(this, FPlace, false);
    if (error) // closed: idle time, shedding or drain
        DoClose();
    else
        DoRead();
}

void Session::DoRead() {
    FLate = false;
    Watch(Wait::Request, FShared.requestTimeout);
    FStream.expires_never();
    bhttp::async_read_header(
        FStream, FBuffer, *FParser,
        [self = shared_from_this()](beast::error_code error, std::size_t) { self->OnRead(error); });
}

void Session::OnRead(beast::error_code error) {
    FWait = Wait::None;
    if (FLate && error) {
        Begin();
        DoWrite(RespondToBadRead(BadRead::Late));
        return;
    }
    if (error == bhttp::error::end_of_stream || error == bhttp::error::partial_message ||
        error == asio::error::operation_aborted || error == beast::error::timeout ||
        error == asio::error::eof || error == asio::error::connection_reset ||
        error == asio::error::bad_descriptor) {
        DoClose();
        return;
    }
    Begin();
    if (error) {
        // Whatever the parser refused: answer once, then close, since the
        // rest of the stream cannot be trusted.
        DoWrite(RespondToBadRead(error == bhttp::error::header_limit ? BadRead::HeadTooLarge
                                                                     : BadRead::Malformed));
        return;
    }
    const Request &request = FParser->get();
    if (!FParser->is_done()) {
        // A body follows, which no endpoint takes; unread, it would be taken
        // for the next request.
        DoWrite(RespondToBadRead(BadRead::BodyFollows, request.method() == bhttp::verb::head));
        return;
    }
    // The reply comes during the call, or later from another thread.
    Respond(request, FShared.sources, [self = shared_from_this()](Reply reply) {
        asio::dispatch(self->FStream.get_executor(), [self, reply = std::move(reply)]() mutable {
            self->DoWrite(std::move(reply));
        });
    });
}

void Session::Begin() {
    FBusy = true;
    if (FShared.accessLogEvery != 0)
        FStarted = Clock::now();
}

void Session::DoWrite(Reply reply) {
    // The access log: every request, every n-th, or none (then nothing is
    // counted, timed or formatted).
    if (const std::uint32_t every = FShared.accessLogEvery;
        every != 0 && (FShared.answered.fetch_add(1, std::memory_order_relaxed) + 1) % every == 0)
        FShared.log.Request(
            EndpointName(reply.endpoint), int(reply.response.result_int()), reply.source,
            std::chrono::duration<double, std::milli>(Clock::now() - FStarted).count());
    const bool keep = reply.response.keep_alive();
    FResponse = std::move(reply.response);
    FStream.expires_after(WriteTimeout);
    bhttp::async_write(FStream, FResponse,
                       [self = shared_from_this(), keep](beast::error_code error, std::size_t) {
                           self->OnWrite(error, keep);
                       });
}

void Session::OnWrite(beast::error_code error, bool keep) {
    FShared.sources.buffers.Give(std::move(FResponse.body()));
    if (error || !keep)
        DoClose();
    else
        DoWait();
}

void Session::DoClose() {
    beast::error_code ignored;
    FWait = Wait::None;
    ++FTimerRound;
    FTimer.cancel();
    FStream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    FStream.socket().close(ignored);
}

// The timer closes a connection idle for too long, or ends the reading of a
// request that has not fully arrived in time (OnRead answers 408). Its wait
// is renewed only when it would fire too late: it fires at most a request
// time after a Watch(), finds the deadline moved on, and waits again, so
// that a busy connection costs no timer work per request.
void Session::Watch(Wait wait, std::chrono::milliseconds after) {
    const Clock::time_point now = Clock::now();
    FWait = wait;
    FDeadline = now + after;
    const Clock::time_point fireAt = std::min(FDeadline, now + FShared.requestTimeout);
    if (!FTimerPending || fireAt < FTimerAt)
        WaitUntil(fireAt);
}

void Session::WaitUntil(Clock::time_point at) {
    const std::uint32_t round = ++FTimerRound; // a wait this replaces finds it changed
    FTimerAt = at;
    FTimerPending = true;
    FTimer.expires_at(at);
    FTimer.async_wait([weak = weak_from_this(), round](beast::error_code error) {
        const auto self = weak.lock();
        if (!self || round != self->FTimerRound)
            return;
        self->FTimerPending = false;
        if (!error)
            self->OnTimer();
    });
}

void Session::OnTimer() {
    if (FWait == Wait::None || !FStream.socket().is_open())
        return; // the next Watch() waits again
    const Clock::time_point now = Clock::now();
    if (now < FDeadline) {
        WaitUntil(std::min(FDeadline, now + FShared.requestTimeout));
    } else if (FWait == Wait::Idle) {
        DoClose();
    } else {
        FLate = true;
        beast::error_code ignored;
        FStream.socket().cancel(ignored);
    }
}

} // namespace service
