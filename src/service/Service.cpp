#include "Service.h"

#include "AccountBridge.h"
#include "IndexSlot.h"
#include "RangeAnswer.h"
#include "RangeCache.h"
#include "RequestTarget.h"
#include "Upstream.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

namespace service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;
using Response = bhttp::response<bhttp::string_body>;
using Loop = asio::io_context;
// A connection's socket and stream run on one loop's executor, named by its
// type: no type-erased executor to go through on every operation.
using Socket = tcp::socket::rebind_executor<Loop::executor_type>::other;
using Stream = beast::basic_stream<tcp, Loop::executor_type>;

// Range answers are tens of kilobytes; each loop keeps their buffers to use
// again, so that an answer is not written into fresh memory (a page fault
// every few kilobytes). It keeps as many as its connections may have answers
// being written at once under load (16 were too few for 64 connections: the
// rest were freed and allocated anew, twice the CPU time of a range answer).
// Used by its loop's thread only.
class BufferPool {
public:
    std::string Take() {
        if (FFree.empty())
            return {};
        std::string buffer = std::move(FFree.back());
        FFree.pop_back();
        return buffer;
    }
    void Give(std::string buffer) {
        if (buffer.capacity() < MinBytes || buffer.capacity() > MaxBytes || FFree.size() >= Kept)
            return;
        buffer.clear();
        FFree.push_back(std::move(buffer));
    }

private:
    static constexpr std::size_t MinBytes = 4096, MaxBytes = std::size_t(1) << 20, Kept = 64;
    std::vector<std::string> FFree;
};

// What each loop keeps for its own connections, used by its thread only.
struct LoopLocal {
    BufferPool pool;
    PadRandom random{std::random_device{}() ^ (std::uint64_t(std::random_device{}()) << 32)};
    std::uint32_t sinceLogged = 0; // requests since the last access-log line
};

std::vector<std::unique_ptr<Loop>> MakeLoops(int count) {
    std::vector<std::unique_ptr<Loop>> loops;
    for (int i = 0; i < std::max(count, 1); ++i)
        loops.push_back(std::make_unique<Loop>(1));
    return loops;
}

using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Loop::executor_type>;

constexpr std::uint32_t HeaderLimit = 8192;
constexpr auto WriteTimeout = std::chrono::seconds(30);
// A client that sends requests without reading the answers gets no more
// than this much of them ahead (the kernel doubles it); then its next request
// waits until it reads, and others are answered meanwhile.
constexpr int SendBufferBytes = 128 * 1024;
// Connections taken at once when several wait to be accepted.
constexpr int AcceptBatch = 64;
// Distinct failure texts logged for one set of loaded indexes.
constexpr std::size_t FailuresNoted = 32;
constexpr const char *TextType = "text/plain; charset=utf-8";
constexpr const char *ServerName = "lekmora-service";

// A path as a shell word: quoted unless it holds only harmless characters.
std::string ShellWord(const std::string &text) {
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._+-@%:,=", c);
    });
    if (plain)
        return text;
    std::string quoted = "'";
    for (const char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The 503 text when no index answers and range look-ups are off: the command
// that makes the index this service reads, or the key that names one.
std::string NoPasswordSourceText(const std::filesystem::path &index) {
    const std::string start =
        "Für Passwortprüfungen steht keine Quelle bereit: Es ist kein Index geladen und Abfragen "
        "im Netz sind ausgeschaltet. ";
    if (index.empty())
        return start +
               "Es ist auch keine Indexdatei eingestellt: Tragen Sie sie in die Konfiguration ein "
               "(index = /pfad/zur/pwned-sha1.idx, oder --index), laden Sie den Index mit "
               "lekmora-index download -o /pfad/zur/pwned-sha1.idx, oder setzen Sie "
               "range-upstream.\n";
    return start + "Laden Sie den Index, den der Dienst liest (lekmora-index download -o " +
           ShellWord(index.string()) + "), oder setzen Sie range-upstream.\n";
}
const char *const NoApiKey =
    "Für die Prüfung von E-Mail-Adressen braucht der Dienst einen API-Schlüssel der API v3. "
    "Legen Sie ihn in eine Datei, die nur Sie lesen dürfen (chmod 600), und tragen Sie sie in "
    "die Konfiguration ein: api-key-file = /pfad/zur/datei (z. B. in "
    "/etc/brenvik-lekmora/lekmora-service.conf oder mit --api-key-file).\n";

std::string IsoDate(std::int64_t unixSeconds) {
    const std::time_t time = static_cast<std::time_t>(unixSeconds);
    std::tm parts{};
    gmtime_r(&time, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

// What the network service's failure means for the window, with a text.
struct Failure {
    unsigned status;
    const char *text;
};

Failure FailureOf(UpstreamAnswer::Outcome outcome) {
    switch (outcome) {
    case UpstreamAnswer::Outcome::TimedOut:
        return {504, "Der Dienst im Netz hat nicht rechtzeitig geantwortet.\n"};
    case UpstreamAnswer::Outcome::Busy:
        return {503, "Zu viele gleichzeitige Anfragen ins Netz; bitte später erneut versuchen.\n"};
    case UpstreamAnswer::Outcome::TooLarge:
        return {502, "Der Dienst im Netz gab eine unbrauchbare Antwort.\n"};
    case UpstreamAnswer::Outcome::Failed:
    case UpstreamAnswer::Outcome::Answered:
        break;
    }
    return {502, "Der Dienst im Netz ist nicht erreichbar.\n"};
}

// How many connections the service keeps open: the file limit less room
// for the index files, the transfers to the network (a socket and the name
// resolver's pair each) and the descriptors of the loops and the log.
struct Capacity {
    std::size_t files = 0;
    std::size_t transfers = 0;
    std::size_t connections = 0;
};

Capacity CapacityFor(std::size_t transfers) {
    rlimit limit{};
    std::size_t files = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
        files =
            limit.rlim_cur == RLIM_INFINITY ? std::size_t(1) << 20 : std::size_t(limit.rlim_cur);
    Capacity capacity;
    capacity.files = files;
    capacity.transfers = std::max<std::size_t>(1, std::min(transfers, files / 8));
    const std::size_t reserve = 3 * capacity.transfers + 64;
    capacity.connections = files > reserve + 16 ? files - reserve : 16;
    return capacity;
}

} // namespace

class Session;

struct Service::Impl {
    Impl(ServiceConfig configIn, RequestLog &logIn)
        : config(std::move(configIn))
        , log(logIn)
        , capacity(CapacityFor(config.upstreamTransfers))
        , noPasswordSource(NoPasswordSourceText(config.sha1Index))
        , sha1(config.sha1Index, hashindex::HashKind::Sha1, log)
        , ntlm(config.ntlmIndex, hashindex::HashKind::Ntlm, log)
        , upstream(
              std::make_unique<Upstream>(Upstream::Settings{.timeout = config.upstreamTimeout,
                                                            .caFile = config.caFile,
                                                            .maxTransfers = capacity.transfers}))
        , locals(std::size_t(std::max(config.threads, 1)))
        , loops(MakeLoops(config.threads))
        , acceptor(*loops.front())
        , acceptRetry(acceptor.get_executor()) {
        if (!config.rangeUpstream.empty())
            ranges.emplace(
                RangeCache::Settings{config.rangeUpstream, config.cacheTime, config.cacheRanges},
                *upstream);
    }

    void Accept();
    // Starts a session for an accepted connection on loop `at`, or closes it.
    void Take(Socket socket, std::size_t at);
    // False when the connection cap is reached and no idle connection could
    // be let go for the new one.
    bool Admit();
    bool ShedIdle();
    void Register(Session *session, const std::shared_ptr<Session> &shared);
    void Unregister(Session *session);
    // A session waits for its next request (listed, longest waiting first,
    // for shedding) or stops waiting.
    void ListIdle(Session &session, bool waiting);
    // Logs a failure text once for the indexes loaded now.
    void NoteFailure(const std::string &text);
    std::string HealthJson(std::optional<bool> reachable) const;

    // Declared in the order that lets each outlive what refers to it: the
    // sessions' registry outlives the sessions, the io_context outlives no
    // socket, and Drain() ends the upstream thread before the range cache
    // whose callbacks it runs.
    const ServiceConfig config;
    RequestLog &log;
    const Capacity capacity;
    const std::string noPasswordSource;
    HostPolicy hostPolicy; // set by Start(), read-only afterwards
    std::mutex sessionsLock;
    std::condition_variable sessionsGone;
    std::unordered_map<Session *, std::weak_ptr<Session>> sessions; // under sessionsLock
    std::list<Session *> idle;                                      // under sessionsLock
    bool capReached = false;                                        // under sessionsLock
    std::mutex failuresLock;
    std::set<std::string> failuresNoted;                 // under failuresLock
    std::pair<const void *, const void *> failuresFor{}; // under failuresLock
    IndexSlot sha1;
    IndexSlot ntlm;
    std::optional<IndexWatcher> watcher;
    std::unique_ptr<Upstream> upstream;
    std::optional<RangeCache> ranges;
    std::vector<LoopLocal> locals; // one a loop; outlives the loops' handlers
    // One event loop a thread; a connection stays on the loop it was given,
    // so its handlers never run at the same time and need no strand.
    std::vector<std::unique_ptr<Loop>> loops;
    std::size_t nextLoop = 0; // the acceptor's handler alone uses it
    // Keep the threads running while a session waits for the network
    // service and has no operation of its own pending (during a drain).
    std::vector<asio::executor_work_guard<Loop::executor_type>> work;
    tcp::acceptor acceptor; // on the first loop
    asio::steady_timer acceptRetry;
    std::vector<std::thread> threads;
    std::atomic<bool> draining{false};
    bool drained = false;
    std::uint16_t port = 0;
};

// One connection: waits for a request, reads its head, answers it (now, or
// when the network service has answered), and waits for the next one while
// the client keeps the connection. One request at a time: the next one,
// even when it is already here, is read once the answer is written. All its
// work runs on its loop's one thread.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(Socket socket, Service::Impl &service, LoopLocal &local)
        : FStream(std::move(socket))
        , FService(service)
        , FLocal(local)
        , FTimer(FStream.get_executor()) {}
    ~Session() { FService.Unregister(this); }

    void Run() {
        FService.Register(this, shared_from_this());
        asio::dispatch(FStream.get_executor(),
                       [self = shared_from_this()] { self->AwaitRequest(); });
    }

    // Called on drain: a connection that waits for a request is closed; one
    // whose request is being answered closes after its answer.
    void StopIfIdle() {
        asio::post(FStream.get_executor(), [self = shared_from_this()] {
            if (!self->FBusy)
                self->Close();
        });
    }

    // Called when the connection cap is reached: closed if it still waits
    // for its next request.
    void Shed() {
        asio::post(FStream.get_executor(), [self = shared_from_this()] {
            if (self->FWaiting)
                self->Close();
        });
    }

private:
    friend struct Service::Impl;

    void AwaitRequest() {
        if (FService.draining) {
            Close();
            return;
        }
        FBusy = false;
        FParser.emplace();
        FParser->header_limit(HeaderLimit);
        if (FBuffer.size() > 0) { // the next request's bytes came with the last one
            ReadHead();
            return;
        }
        // Nothing of the next request yet: wait without a read buffer, for
        // the idle time at most, listed for shedding meanwhile.
        FWaiting = true;
        FService.ListIdle(*this, true);
        Watch(Wait::Idle, FService.config.idleTimeout);
        FStream.socket().async_wait(tcp::socket::wait_read,
                                    [self = shared_from_this()](beast::error_code error) {
                                        self->FWaiting = false;
                                        self->FWait = Wait::None;
                                        self->FService.ListIdle(*self, false);
                                        if (error) // closed: idle time, shedding or drain
                                            self->Close();
                                        else
                                            self->ReadHead();
                                    });
    }

    void ReadHead() {
        FLate = false;
        Watch(Wait::Request, FService.config.requestTimeout);
        FStream.expires_never();
        bhttp::async_read_header(FStream, FBuffer, *FParser,
                                 [self = shared_from_this()](beast::error_code error, std::size_t) {
                                     self->OnHead(error);
                                 });
    }

    // The timer closes a connection idle for too long, or ends the reading
    // of a request that has not fully arrived in time (OnHead answers 408).
    // Its wait is renewed only when it would fire too late: it fires at most
    // a request time after a Watch(), finds the deadline moved on, and waits
    // again, so that a busy connection costs no timer work per request.
    enum class Wait { None, Idle, Request };

    void Watch(Wait wait, std::chrono::milliseconds after) {
        const Clock::time_point now = Clock::now();
        FWait = wait;
        FDeadline = now + after;
        const Clock::time_point fireAt = std::min(FDeadline, now + FService.config.requestTimeout);
        if (!FTimerPending || fireAt < FTimerAt)
            WaitUntil(fireAt);
    }

    void WaitUntil(Clock::time_point at) {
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

    void OnTimer() {
        if (FWait == Wait::None || !FStream.socket().is_open())
            return; // the next Watch() waits again
        const Clock::time_point now = Clock::now();
        if (now < FDeadline) {
            WaitUntil(std::min(FDeadline, now + FService.config.requestTimeout));
        } else if (FWait == Wait::Idle) {
            Close();
        } else {
            FLate = true;
            beast::error_code ignored;
            FStream.socket().cancel(ignored);
        }
    }

    void OnHead(beast::error_code error) {
        FWait = Wait::None;
        if (FLate && error) {
            Begin();
            SendText(408, "Die Anfrage kam nicht rechtzeitig vollständig an.\n");
            return;
        }
        if (error == bhttp::error::end_of_stream || error == bhttp::error::partial_message ||
            error == asio::error::operation_aborted || error == beast::error::timeout ||
            error == asio::error::eof || error == asio::error::connection_reset ||
            error == asio::error::bad_descriptor) {
            Close();
            return;
        }
        Begin();
        if (error) {
            // Whatever the parser refused: answer once, then close, since the
            // rest of the stream cannot be trusted.
            SendText(400, error == bhttp::error::header_limit
                              ? "Die Kopfzeilen der Anfrage sind zu groß.\n"
                              : "Die Anfrage ist fehlerhaft.\n");
            return;
        }
        const auto &request = FParser->get();
        FHead = request.method() == bhttp::verb::head;
        // How its body is framed, who it is for and who sent it, before
        // anything else: a refused one never reaches a source or the network.
        if (!FParser->is_done()) {
            // A body follows, which no endpoint takes; unread, it would be
            // taken for the next request.
            SendText(400, "Anfragen mit Inhalt nimmt der Dienst nicht an.\n");
            return;
        }
        if (const Refusal refusal = Vet(HeadOf(request.version(), request), FService.hostPolicy);
            refusal.status != 0) {
            FKeepAlive = !refusal.close && request.keep_alive();
            SendText(refusal.status, std::string(refusal.text));
            return;
        }
        FKeepAlive = request.keep_alive();
        if (request.method() != bhttp::verb::get && !FHead) {
            FEndpoint = Endpoint::Unknown;
            Response response = NewResponse(405);
            response.set(bhttp::field::allow, "GET, HEAD");
            response.body() = "Nur GET und HEAD sind erlaubt.\n";
            Send(std::move(response), "none");
            return;
        }
        const std::string_view raw(request.target().data(), request.target().size());
        try {
            const Target target = ParseTarget(raw);
            FEndpoint = target.endpoint;
            Answer(target);
        } catch (const std::exception &error) {
            // A damaged index file (bad bucket), a digest that failed or no
            // memory: this request fails, the service goes on. The text names
            // no value.
            FService.NoteFailure(error.what());
            SendText(500, "Die Anfrage konnte nicht beantwortet werden; siehe das Protokoll des "
                          "Dienstes.\n");
        }
    }

    // A request is being answered from here on.
    void Begin() {
        FBusy = true;
        if (FService.config.accessLogEvery != 0)
            FStarted = Clock::now();
        FHead = false;
        FKeepAlive = false;
        FEndpoint = Endpoint::Bad;
    }

    void Answer(const Target &target) {
        switch (target.endpoint) {
        case Endpoint::Password:
            AnswerPassword(target.digest);
            break;
        case Endpoint::Account:
            AnswerAccount(target.address);
            break;
        case Endpoint::Range:
            AnswerRange(target);
            break;
        case Endpoint::Health:
            AnswerHealth(target.checkUpstream);
            break;
        case Endpoint::Bad:
            SendText(400, target.problem + '\n');
            break;
        case Endpoint::Unknown:
            SendText(404, "Unbekannte Adresse. Der Dienst kennt /api/v2/pwnedpassword/…, "
                          "/api/v2/breachedaccount/…, /range/… und /health.\n");
            break;
        }
    }

    Response NewResponse(unsigned status) const {
        Response response{static_cast<bhttp::status>(status), 11};
        response.set(bhttp::field::server, ServerName);
        response.set(bhttp::field::content_type, TextType);
        return response;
    }

    void SendText(unsigned status, std::string text, std::string_view source = "none") {
        Response response = NewResponse(status);
        response.body() = std::move(text);
        Send(std::move(response), source);
    }

    // Runs `work` on this connection's loop, from any thread.
    template <typename Work> void Later(Work work) {
        asio::post(FStream.get_executor(),
                   [self = shared_from_this(), work = std::move(work)]() mutable { work(*self); });
    }

    void AnswerPassword(const hashindex::Hash &digest) {
        if (const auto index = FService.sha1.Current()) {
            if (const auto count = index->Lookup(digest)) {
                Response response = NewResponse(200);
                response.set(bhttp::field::content_type, "text/plain");
                response.body() = std::to_string(*count);
                Send(std::move(response), "index");
            } else {
                SendText(404, {}, "index");
            }
            return;
        }
        if (!FService.ranges) {
            SendText(503, FService.noPasswordSource);
            return;
        }
        FService.ranges->Lookup(digest, [self = shared_from_this()](RangeLookup lookup) {
            self->Later([lookup = std::move(lookup)](Session &session) {
                session.PasswordAnswered(lookup);
            });
        });
    }

    void PasswordAnswered(const RangeLookup &lookup) {
        const std::string_view source = lookup.fromCache ? "cache" : "upstream";
        using Outcome = RangeLookup::Outcome;
        switch (lookup.outcome) {
        case Outcome::Found: {
            Response response = NewResponse(200);
            response.set(bhttp::field::content_type, "text/plain");
            response.body() = std::to_string(lookup.count);
            Send(std::move(response), source);
            return;
        }
        case Outcome::NotFound:
            SendText(404, {}, source);
            return;
        case Outcome::Refused:
            SendRefusal(unsigned(lookup.status), lookup.retryAfter, source);
            return;
        case Outcome::Garbage:
            SendText(502, "Der Dienst im Netz gab eine unbrauchbare Antwort.\n", source);
            return;
        case Outcome::TimedOut:
            SendFailure(UpstreamAnswer::Outcome::TimedOut, source);
            return;
        case Outcome::Busy:
            SendFailure(UpstreamAnswer::Outcome::Busy, source);
            return;
        case Outcome::Failed:
            break;
        }
        SendFailure(UpstreamAnswer::Outcome::Failed, source);
    }

    // The network service could not be asked or did not answer. At the
    // limit of transfers, the client is told when to try again.
    void SendFailure(UpstreamAnswer::Outcome outcome, std::string_view source) {
        const Failure failure = FailureOf(outcome);
        Response response = NewResponse(failure.status);
        if (outcome == UpstreamAnswer::Outcome::Busy)
            response.set(bhttp::field::retry_after, "2");
        response.body() = failure.text;
        Send(std::move(response), source);
    }

    // 400, 403 and 429 of the network service reach the window as they are.
    void SendRefusal(unsigned status, const std::string &retryAfter, std::string_view source) {
        Response response = NewResponse(status);
        if (status == 429) {
            response.body() = "Der Dienst im Netz meldet zu viele Anfragen.\n";
            if (!retryAfter.empty())
                response.set(bhttp::field::retry_after, retryAfter);
        } else if (status == 403) {
            response.body() = "Der Dienst im Netz hat die Anfrage nicht erlaubt.\n";
        } else {
            response.body() = "Der Dienst im Netz hält die Anfrage für ungültig.\n";
        }
        Send(std::move(response), source);
    }

    void AnswerAccount(const std::string &address) {
        const ServiceConfig &config = FService.config;
        if (config.apiKey.empty()) {
            SendText(401, NoApiKey);
            return;
        }
        FService.upstream->Get(AccountUrl(config.accountUpstream, address),
                               {"hibp-api-key: " + config.apiKey, "Accept: application/json"},
                               [self = shared_from_this()](UpstreamAnswer answer) {
                                   self->Later([answer = std::move(answer)](Session &session) {
                                       session.AccountAnswered(answer);
                                   });
                               });
    }

    void AccountAnswered(const UpstreamAnswer &answer) {
        if (answer.outcome != UpstreamAnswer::Outcome::Answered) {
            SendFailure(answer.outcome, "upstream");
            return;
        }
        switch (answer.status) {
        case 200:
            if (auto list = TranslateBreaches(answer.body)) {
                Response response = NewResponse(200);
                response.set(bhttp::field::content_type, "application/json; charset=utf-8");
                response.body() = std::move(*list);
                Send(std::move(response), "upstream");
            } else {
                SendText(502, "Der Dienst im Netz gab eine unbrauchbare Antwort.\n", "upstream");
            }
            return;
        case 404:
            SendText(404, {}, "upstream");
            return;
        case 400:
        case 403:
        case 429:
            SendRefusal(unsigned(answer.status), answer.retryAfter, "upstream");
            return;
        case 401:
            SendText(401, "Der Dienst im Netz hat den API-Schlüssel abgelehnt.\n", "upstream");
            return;
        default:
            SendText(502,
                     "Der Dienst im Netz antwortete unerwartet (Status " +
                         std::to_string(answer.status) + ").\n",
                     "upstream");
        }
    }

    void AnswerRange(const Target &target) {
        const IndexSlot &slot =
            target.kind == hashindex::HashKind::Ntlm ? FService.ntlm : FService.sha1;
        const auto index = slot.Current();
        if (!index) {
            SendText(503, target.kind == hashindex::HashKind::Ntlm
                              ? "Es ist kein NTLM-Index geladen.\n"
                              : "Es ist kein SHA-1-Index geladen.\n");
            return;
        }
        const auto &request = FParser->get();
        hashindex::ServedRange range = index->Serve(target.prefix, FLocal.pool.Take());
        const std::string etag = EntityTag(range.fingerprint);
        const std::string lastModified = !range.meta.lastModified.empty()
                                             ? range.meta.lastModified
                                             : HttpDate(index->Source().createdUnix);

        bool unchanged = false;
        if (const auto match = request.find(bhttp::field::if_none_match); match != request.end()) {
            unchanged =
                TagMatches(std::string_view(match->value().data(), match->value().size()), etag);
        } else if (const auto since = request.find(bhttp::field::if_modified_since);
                   since != request.end()) {
            const auto asked =
                ParseHttpDate(std::string_view(since->value().data(), since->value().size()));
            const auto modified = ParseHttpDate(lastModified);
            unchanged = asked && modified && *modified <= *asked;
        }

        Response response = NewResponse(unchanged ? 304 : 200);
        response.set(bhttp::field::content_type, "text/plain");
        // A padded answer differs every time: its tag is a weak one, which
        // names the entries but not the bytes.
        const auto padding = request.find("Add-Padding");
        const bool pad = padding != request.end() &&
                         beast::iequals(padding->value(), beast::string_view("true"));
        response.set(bhttp::field::etag, pad ? "W/" + etag : etag);
        response.set(bhttp::field::last_modified, lastModified);
        response.set(bhttp::field::cache_control, "public, max-age=86400");
        response.set(bhttp::field::vary, "Add-Padding");
        if (!unchanged && pad) {
            response.body() = FLocal.pool.Take();
            PadRange(range.text, target.kind, FLocal.random, response.body());
        } else if (!unchanged)
            response.body() = std::move(range.text);
        FLocal.pool.Give(std::move(range.text)); // unless it became the body
        Send(std::move(response), "index");
    }

    void AnswerHealth(bool checkUpstream) {
        if (!checkUpstream || !FService.ranges) {
            SendJson(FService.HealthJson(std::nullopt));
            return;
        }
        // A look-up of one fixed range, through the cache like any other.
        hashindex::Hash probe{};
        FService.ranges->Lookup(probe, [self = shared_from_this()](RangeLookup lookup) {
            self->Later([lookup](Session &session) {
                const bool reachable = lookup.outcome == RangeLookup::Outcome::Found ||
                                       lookup.outcome == RangeLookup::Outcome::NotFound;
                session.SendJson(session.FService.HealthJson(reachable));
            });
        });
    }

    void SendJson(std::string body) {
        Response response = NewResponse(200);
        response.set(bhttp::field::content_type, "application/json; charset=utf-8");
        response.set(bhttp::field::cache_control, "no-store");
        response.body() = std::move(body);
        Send(std::move(response), "none");
    }

    void Send(Response response, std::string_view source) {
        const bool keep = FKeepAlive && !FService.draining;
        response.keep_alive(keep);
        response.prepare_payload();
        if (FHead)
            response.body().clear(); // Content-Length stays that of the body
        // The access log: every request, every n-th, or none (then nothing
        // is counted or formatted).
        if (const std::uint32_t every = FService.config.accessLogEvery;
            every != 0 && ++FLocal.sinceLogged >= every) {
            FLocal.sinceLogged = 0;
            FService.log.Request(
                EndpointName(FEndpoint), int(response.result_int()), source,
                std::chrono::duration<double, std::milli>(Clock::now() - FStarted).count());
        }
        FResponse = std::move(response);
        FStream.expires_after(WriteTimeout);
        bhttp::async_write(FStream, FResponse,
                           [self = shared_from_this(), keep](beast::error_code error, std::size_t) {
                               self->FLocal.pool.Give(std::move(self->FResponse.body()));
                               if (error || !keep)
                                   self->Close();
                               else
                                   self->AwaitRequest();
                           });
    }

    void Close() {
        beast::error_code ignored;
        FWait = Wait::None;
        ++FTimerRound;
        FTimer.cancel();
        FStream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        FStream.socket().close(ignored);
    }

    Stream FStream;
    Service::Impl &FService;
    LoopLocal &FLocal;
    Timer FTimer;
    beast::flat_buffer FBuffer;
    std::optional<bhttp::request_parser<bhttp::empty_body>> FParser;
    Response FResponse;
    Clock::time_point FStarted;
    Clock::time_point FDeadline; // of what the timer watches
    Clock::time_point FTimerAt;  // when its wait ends
    std::uint32_t FTimerRound = 0;
    Wait FWait = Wait::None;
    bool FTimerPending = false;
    Endpoint FEndpoint = Endpoint::Unknown;
    bool FBusy = false;
    bool FWaiting = false; // for the first byte of the next request
    bool FLate = false;    // the request time ran out while its head was read
    bool FHead = false;
    bool FKeepAlive = false;
    // In Service::Impl::idle while listed; under its sessionsLock.
    std::list<Session *>::iterator FIdleEntry;
    bool FListed = false;
};

void Service::Impl::Accept() {
    const std::size_t at = nextLoop++ % loops.size();
    acceptor.async_accept(*loops[at], [this, at](beast::error_code error, Socket socket) {
        if (error == asio::error::operation_aborted || !acceptor.is_open())
            return;
        if (!error) {
            Take(std::move(socket), at);
            // Every other connection already waiting is taken now, not one
            // per turn of the loop, which under load left a new client
            // waiting behind each request queued before it.
            for (int more = 0; more < AcceptBatch && !error; ++more) {
                const std::size_t next = nextLoop++ % loops.size();
                Socket another = acceptor.accept(*loops[next], error);
                if (!error)
                    Take(std::move(another), next);
            }
            if (!error || error == asio::error::would_block || error == asio::error::try_again) {
                Accept();
                return;
            }
        }
        // Out of descriptors (some other part holds more than its share) or
        // memory: make room and try again shortly instead of spinning.
        if (error == asio::error::no_descriptors || error == asio::error::no_memory)
            ShedIdle();
        acceptRetry.expires_after(std::chrono::milliseconds(100));
        acceptRetry.async_wait([this](beast::error_code waited) {
            if (!waited && acceptor.is_open())
                Accept();
        });
    });
}

void Service::Impl::Take(Socket socket, std::size_t at) {
    if (draining || !Admit())
        return; // closed with `socket`
    // Answers go out whole at once: nothing for Nagle to gather.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::send_buffer_size(SendBufferBytes), ignored);
    std::make_shared<Session>(std::move(socket), *this, locals[at])->Run();
}

bool Service::Impl::Admit() {
    {
        const std::lock_guard<std::mutex> hold(sessionsLock);
        if (sessions.size() < capacity.connections)
            return true;
        if (!capReached) { // logged once
            capReached = true;
            log.Note(
                "Höchstgrenze von " + std::to_string(capacity.connections) +
                " Verbindungen erreicht: die am längsten ruhenden werden für neue geschlossen.");
        }
    }
    return ShedIdle();
}

bool Service::Impl::ShedIdle() {
    const std::lock_guard<std::mutex> hold(sessionsLock);
    for (auto at = idle.begin(); at != idle.end(); ++at) {
        Session *const session = *at;
        const auto found = sessions.find(session);
        // One that is ending now leaves the list in its Unregister (which
        // waits for the lock held here, so it is still there to look at).
        const std::shared_ptr<Session> oldest =
            found != sessions.end() ? found->second.lock() : nullptr;
        if (!oldest)
            continue;
        idle.erase(at);
        session->FListed = false;
        oldest->Shed(); // holds a reference of its own: `oldest` is not the last
        return true;
    }
    return false;
}

void Service::Impl::Register(Session *session, const std::shared_ptr<Session> &shared) {
    const std::lock_guard<std::mutex> hold(sessionsLock);
    sessions.emplace(session, shared);
}

void Service::Impl::Unregister(Session *session) {
    const std::lock_guard<std::mutex> hold(sessionsLock);
    if (session->FListed) {
        idle.erase(session->FIdleEntry);
        session->FListed = false;
    }
    if (sessions.erase(session) > 0 && sessions.empty())
        sessionsGone.notify_all();
}

void Service::Impl::ListIdle(Session &session, bool waiting) {
    const std::lock_guard<std::mutex> hold(sessionsLock);
    if (waiting && !session.FListed) {
        session.FIdleEntry = idle.insert(idle.end(), &session);
        session.FListed = true;
    } else if (!waiting && session.FListed) {
        idle.erase(session.FIdleEntry);
        session.FListed = false;
    }
}

void Service::Impl::NoteFailure(const std::string &text) {
    const std::pair<const void *, const void *> loaded{sha1.Current().get(), ntlm.Current().get()};
    bool last = false;
    {
        const std::lock_guard<std::mutex> hold(failuresLock);
        if (loaded != failuresFor) { // other indexes: their failures are news
            failuresNoted.clear();
            failuresFor = loaded;
        }
        if (failuresNoted.size() >= FailuresNoted || !failuresNoted.insert(text).second)
            return;
        last = failuresNoted.size() == FailuresNoted;
    }
    log.Note("Anfrage nicht beantwortet: " + text +
             " (weitere Anfragen mit diesem Fehler werden nicht protokolliert)");
    if (last)
        log.Note("Weitere Fehlertexte werden bis zum nächsten Index nicht protokolliert.");
}

std::string Service::Impl::HealthJson(std::optional<bool> reachable) const {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> json(buffer);
    const auto string = [&json](const std::string &text) {
        json.String(text.data(), rapidjson::SizeType(text.size()));
    };
    json.StartObject();
    json.Key("service");
    json.String("lekmora-service");
    json.Key("indexes");
    json.StartArray();
    for (const IndexSlot *slot : {&sha1, &ntlm}) {
        if (!slot->Configured())
            continue;
        json.StartObject();
        json.Key("kind");
        json.String(slot == &sha1 ? "sha1" : "ntlm");
        json.Key("file");
        string(slot->File().string());
        const auto index = slot->Current();
        json.Key("loaded");
        json.Bool(index != nullptr);
        if (index) {
            json.Key("entries");
            json.Uint64(index->EntryCount());
            json.Key("created");
            string(IsoDate(index->Source().createdUnix));
            json.Key("bytes");
            json.Uint64(index->FileSize());
            json.Key("origin");
            string(index->Source().origin);
        }
        json.EndObject();
    }
    json.EndArray();

    json.Key("upstream");
    json.StartObject();
    json.Key("enabled");
    json.Bool(ranges.has_value());
    if (ranges) {
        json.Key("base");
        string(config.rangeUpstream);
        const RangeCache::Health last = ranges->LastFetch();
        json.Key("lastFetch");
        json.String(!last.tried ? "none" : last.answered ? "ok" : "failed");
        if (reachable) {
            json.Key("reachable");
            json.Bool(*reachable);
        }
    }
    json.EndObject();

    json.Key("account");
    json.StartObject();
    json.Key("apiKey");
    json.Bool(!config.apiKey.empty());
    json.Key("base");
    string(config.accountUpstream);
    json.EndObject();

    json.Key("passwordSource");
    json.String(sha1.Current() ? "index" : ranges ? "upstream" : "none");
    json.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize()) + '\n';
}

Service::Service(ServiceConfig config, RequestLog &log)
    : FImpl(std::make_unique<Impl>(std::move(config), log)) {}

Service::~Service() {
    Drain();
}

void Service::Start() {
    Impl &impl = *FImpl;
    beast::error_code error;
    const auto address = asio::ip::make_address(impl.config.listenAddress, error);
    if (error)
        throw ConfigError("Ungültige Adresse zum Lauschen: " + impl.config.listenAddress);
    const tcp::endpoint endpoint(address, impl.config.port);
    impl.acceptor.open(endpoint.protocol(), error);
    if (!error)
        impl.acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error)
        impl.acceptor.bind(endpoint, error);
    if (!error)
        impl.acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (!error)
        impl.acceptor.non_blocking(true, error); // Accept() takes what waits, never waits
    if (error)
        throw ConfigError("Der Dienst kann nicht auf " + impl.config.listenAddress + ":" +
                          std::to_string(impl.config.port) + " lauschen: " + error.message());
    impl.port = impl.acceptor.local_endpoint().port();
    impl.hostPolicy.port = impl.port;
    impl.hostPolicy.allowed = impl.config.allowedHosts;
    // An address of its own to listen on (not a wildcard) is a name the
    // service answers to, as for a LAN.
    if (!address.is_unspecified() && !address.is_loopback())
        impl.hostPolicy.allowed.push_back(
            (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
            std::to_string(impl.port));
    impl.log.Note("Bis zu " + std::to_string(impl.capacity.connections) +
                  " Verbindungen zugleich (Grenze offener Dateien: " +
                  std::to_string(impl.capacity.files) + ").");
    impl.watcher.emplace(std::vector<IndexSlot *>{&impl.sha1, &impl.ntlm});
    for (const auto &loop : impl.loops)
        impl.work.push_back(asio::make_work_guard(*loop));
    impl.Accept();
    for (const auto &loop : impl.loops)
        impl.threads.emplace_back([&impl, &loop = *loop] {
            // A handler that throws ends its request, not the thread.
            for (;;) {
                try {
                    loop.run();
                    return;
                } catch (const std::exception &error) {
                    impl.log.Note(std::string("Fehler in der Ereignisschleife: ") + error.what());
                }
            }
        });
}

std::uint16_t Service::Port() const {
    return FImpl->port;
}

void Service::Drain() {
    Impl &impl = *FImpl;
    if (impl.drained)
        return;
    impl.drained = true;
    impl.draining = true;
    asio::post(impl.acceptor.get_executor(), [&impl] {
        beast::error_code ignored;
        impl.acceptor.close(ignored);
        impl.acceptRetry.cancel();
    });
    std::vector<std::shared_ptr<Session>> open;
    {
        const std::lock_guard<std::mutex> hold(impl.sessionsLock);
        for (const auto &[session, weak] : impl.sessions)
            if (auto shared = weak.lock())
                open.push_back(std::move(shared));
    }
    for (const auto &session : open)
        session->StopIfIdle();
    open.clear();
    {
        std::unique_lock<std::mutex> hold(impl.sessionsLock);
        impl.sessionsGone.wait_for(hold, impl.config.upstreamTimeout + std::chrono::seconds(3),
                                   [&impl] { return impl.sessions.empty(); });
    }
    impl.work.clear();
    for (const auto &loop : impl.loops)
        loop->stop();
    for (std::thread &thread : impl.threads)
        thread.join();
    impl.threads.clear();
    impl.watcher.reset();
    // Transfers still running hold their sessions: end them while the
    // io_context that owns the sockets is still there.
    impl.upstream.reset();
    impl.ranges.reset();
}

} // namespace service
