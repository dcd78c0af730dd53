#include "Handlers.h"

#include "AccountBridge.h"
#include "AnswerTexts.h"
#include "Health.h"
#include "RangeAnswer.h"

#include <boost/beast/core/string.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

namespace service {

namespace bhttp = boost::beast::http;

namespace {

constexpr const char *TextType = "text/plain; charset=utf-8";
constexpr const char *ServerName = "lekmora-service";
// Marks a 503 that lasts until another index is loaded, unlike one of a busy
// moment (which has Retry-After): a client such as lekmora-index stops at
// once instead of trying again. The value names the cause.
constexpr const char *LastingHeader = "Lekmora-Unavailable";

Response NewResponse(unsigned status) {
    Response response{static_cast<bhttp::status>(status), 11};
    response.set(bhttp::field::server, ServerName);
    response.set(bhttp::field::content_type, TextType);
    return response;
}

// A request's `send`, which passes on the first reply only. A reply counts
// as handed over from the moment it is passed on, also when `send` throws:
// its write may have begun, and a second reply (the 500 of a failure after
// it, a late network answer after such a 500) would cross it on the wire.
// Copies share the one record.
class SendOnce {
public:
    explicit SendOnce(Send send)
        : FState(std::make_shared<State>(std::move(send))) {}

    void operator()(Reply reply) const {
        if (!FState->handed.exchange(true))
            FState->send(std::move(reply));
    }
    bool Handed() const { return FState->handed.load(); }

private:
    struct State {
        explicit State(Send sendIn)
            : send(std::move(sendIn)) {}
        const Send send;
        std::atomic<bool> handed{false};
    };
    std::shared_ptr<State> FState;
};

// One request being answered: where its reply goes and how it is framed.
// Copied into the steps that wait for the network.
struct Call {
    const Sources &sources;
    SendOnce send;
    bool head = false;
    bool keepAlive = false;
    Endpoint endpoint = Endpoint::Bad;

    void Answer(Response response, std::string_view source) const {
        const bool keep = keepAlive && !sources.stopping;
        response.keep_alive(keep);
        response.prepare_payload();
        if (head)
            response.body().clear(); // Content-Length stays that of the body
        send(Reply{std::move(response), endpoint, source});
    }
    void Text(unsigned status, std::string text, std::string_view source = "none") const {
        Response response = NewResponse(status);
        response.body() = std::move(text);
        Answer(std::move(response), source);
    }
    void Json(std::string body) const {
        Response response = NewResponse(200);
        response.set(bhttp::field::content_type, "application/json; charset=utf-8");
        response.set(bhttp::field::cache_control, "no-store");
        response.body() = std::move(body);
        Answer(std::move(response), "none");
    }
    void Count(std::uint64_t count, std::string_view source) const {
        Response response = NewResponse(200);
        response.set(bhttp::field::content_type, "text/plain");
        response.body() = std::to_string(count);
        Answer(std::move(response), source);
    }
    // The network service could not be asked or did not answer. At the
    // limit of transfers, the client is told when to try again.
    void Failure(UpstreamAnswer::Outcome outcome, std::string_view source) const {
        const texts::Failure failure = texts::FailureOf(outcome);
        Response response = NewResponse(failure.status);
        if (outcome == UpstreamAnswer::Outcome::Busy)
            response.set(bhttp::field::retry_after, "2");
        response.body() = failure.text;
        Answer(std::move(response), source);
    }
    // 400, 403 and 429 of the network service reach the window as they are.
    void Refusal(unsigned status, const std::string &retryAfter, std::string_view source) const {
        Response response = NewResponse(status);
        if (status == 429) {
            response.body() = texts::UpstreamTooMany;
            if (!retryAfter.empty())
                response.set(bhttp::field::retry_after, retryAfter);
        } else if (status == 403) {
            response.body() = texts::UpstreamForbade;
        } else {
            response.body() = texts::UpstreamInvalid;
        }
        Answer(std::move(response), source);
    }
};

// Runs a step of answering; what it throws (a damaged index file, a digest
// that failed, no memory) fails this request only, with a 500 unless a reply
// was handed over before the throw. The text names no value.
template <typename Step> void Guarded(const Call &call, Step &&step) {
    try {
        step();
    } catch (const std::exception &error) {
        call.sources.failures.Note(error.what());
        if (!call.send.Handed())
            call.Text(500, texts::NotAnswered);
    }
}

// Runs `step(call, answer)` on a server thread once the network has answered.
template <typename Answer, typename Step> auto Later(const Call &call, Step step) {
    return [call, step](Answer answer) {
        call.sources.resume([call, step, answer = std::move(answer)] {
            Guarded(call, [&] { step(call, answer); });
        });
    };
}

void SendPasswordLookup(const Call &call, const RangeLookup &lookup) {
    const std::string_view source = lookup.fromCache ? "cache" : "upstream";
    using Outcome = RangeLookup::Outcome;
    switch (lookup.outcome) {
    case Outcome::Found:
        call.Count(lookup.count, source);
        return;
    case Outcome::NotFound:
        call.Text(404, {}, source);
        return;
    case Outcome::Refused:
        call.Refusal(unsigned(lookup.status), lookup.retryAfter, source);
        return;
    case Outcome::Garbage:
        call.Text(502, texts::UpstreamUseless, source);
        return;
    case Outcome::TimedOut:
        call.Failure(UpstreamAnswer::Outcome::TimedOut, source);
        return;
    case Outcome::Busy:
        call.Failure(UpstreamAnswer::Outcome::Busy, source);
        return;
    case Outcome::Failed:
        break;
    }
    call.Failure(UpstreamAnswer::Outcome::Failed, source);
}

void AnswerPassword(const Call &call, const hashindex::Hash &digest) {
    const Sources &sources = call.sources;
    if (const auto index = sources.sha1.Current()) {
        if (const auto count = index->Lookup(digest))
            call.Count(*count, "index");
        else
            call.Text(404, {}, "index");
        return;
    }
    if (!sources.ranges) {
        call.Text(503, texts::NoPasswordSource(sources.config.sha1Index));
        return;
    }
    sources.ranges->Lookup(digest, Later<RangeLookup>(call, SendPasswordLookup));
}

void SendAccountAnswer(const Call &call, const UpstreamAnswer &answer) {
    if (answer.outcome != UpstreamAnswer::Outcome::Answered) {
        call.Failure(answer.outcome, "upstream");
        return;
    }
    switch (answer.status) {
    case 200:
        if (auto list = TranslateBreaches(answer.body)) {
            Response response = NewResponse(200);
            response.set(bhttp::field::content_type, "application/json; charset=utf-8");
            response.body() = std::move(*list);
            call.Answer(std::move(response), "upstream");
        } else {
            call.Text(502, texts::UpstreamUseless, "upstream");
        }
        return;
    case 404:
        call.Text(404, {}, "upstream");
        return;
    case 400:
    case 403:
    case 429:
        call.Refusal(unsigned(answer.status), answer.retryAfter, "upstream");
        return;
    case 401:
        call.Text(401, texts::KeyRefused, "upstream");
        return;
    default:
        call.Text(502, texts::UpstreamUnexpected(answer.status), "upstream");
    }
}

void AnswerAccount(const Call &call, const std::string &address) {
    const ServiceConfig &config = call.sources.config;
    if (config.apiKey.empty()) {
        call.Text(401, texts::NoApiKey);
        return;
    }
    call.sources.accounts.Get(AccountUrl(config.accountUpstream, address),
                              {"hibp-api-key: " + config.apiKey, "Accept: application/json"},
                              Later<UpstreamAnswer>(call, SendAccountAnswer));
}

// The stored lines of a range with their validators; 304 when the client's
// copy is current, padded when asked.
void AnswerRange(const Call &call, const Request &request, const Target &target) {
    const Sources &sources = call.sources;
    const bool ntlm = target.kind == hashindex::HashKind::Ntlm;
    const auto index = (ntlm ? sources.ntlm : sources.sha1).Current();
    if (!index) {
        call.Text(503, ntlm ? texts::NoNtlmIndex : texts::NoSha1Index);
        return;
    }
    if (index->Form() == hashindex::IndexForm::Compact) {
        Response response = NewResponse(503);
        response.set(LastingHeader, "compact-index");
        response.body() = texts::CompactIndex;
        call.Answer(std::move(response), "none");
        return;
    }
    hashindex::ServedRange range = index->Serve(target.prefix, sources.buffers.Take());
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
                     boost::beast::iequals(padding->value(), boost::beast::string_view("true"));
    response.set(bhttp::field::etag, pad ? "W/" + etag : etag);
    response.set(bhttp::field::last_modified, lastModified);
    response.set(bhttp::field::cache_control, "public, max-age=86400");
    response.set(bhttp::field::vary, "Add-Padding");
    if (!unchanged && pad) {
        response.body() = sources.buffers.Take();
        PadRandom random = sources.randoms.Take();
        PadRange(range.text, target.kind, random, response.body());
        sources.randoms.Give(random);
    } else if (!unchanged) {
        response.body() = std::move(range.text);
    }
    sources.buffers.Give(std::move(range.text)); // unless it became the body
    call.Answer(std::move(response), "index");
}

// The catalogue as stored, or one breach of it; 503 until one is held.
void AnswerCatalogue(const Call &call, const Request &request, const Target &target) {
    const BreachCatalogue *catalogue = call.sources.catalogue;
    const auto copy = catalogue ? catalogue->Current() : nullptr;
    if (!copy) {
        call.Text(503, texts::NoCatalogue);
        return;
    }
    if (target.endpoint == Endpoint::Breach) {
        const std::string_view breach = copy->Breach(target.breach);
        if (breach.empty()) {
            call.Text(404, texts::UnknownBreach, "catalogue");
            return;
        }
        Response response = NewResponse(200);
        response.set(bhttp::field::content_type, "application/json; charset=utf-8");
        response.body() = std::string(breach);
        call.Answer(std::move(response), "catalogue");
        return;
    }
    const auto match = request.find(bhttp::field::if_none_match);
    const bool unchanged =
        match != request.end() &&
        TagMatches(std::string_view(match->value().data(), match->value().size()), copy->Tag());
    Response response = NewResponse(unchanged ? 304 : 200);
    response.set(bhttp::field::content_type, "application/json; charset=utf-8");
    response.set(bhttp::field::etag, copy->Tag());
    response.set(bhttp::field::cache_control, "no-cache");
    if (!unchanged)
        response.body() = copy->Bytes();
    call.Answer(std::move(response), "catalogue");
}

void AnswerHealth(const Call &call, bool checkUpstream) {
    const Sources &sources = call.sources;
    if (!checkUpstream || !sources.ranges) {
        call.Json(HealthJson(sources, std::nullopt));
        return;
    }
    // A look-up of one fixed range, through the cache like any other.
    sources.ranges->Lookup(
        hashindex::Hash{},
        Later<RangeLookup>(call, [](const Call &later, const RangeLookup &lookup) {
            const bool reachable = lookup.outcome == RangeLookup::Outcome::Found ||
                                   lookup.outcome == RangeLookup::Outcome::NotFound;
            later.Json(HealthJson(later.sources, reachable));
        }));
}

void Route(const Call &call, const Request &request, const Target &target) {
    switch (target.endpoint) {
    case Endpoint::Password:
        AnswerPassword(call, target.digest);
        break;
    case Endpoint::Account:
        AnswerAccount(call, target.address);
        break;
    case Endpoint::Range:
        AnswerRange(call, request, target);
        break;
    case Endpoint::Health:
        AnswerHealth(call, target.checkUpstream);
        break;
    case Endpoint::Breaches:
    case Endpoint::Breach:
        AnswerCatalogue(call, request, target);
        break;
    case Endpoint::Bad:
        call.Text(400, target.problem + '\n');
        break;
    case Endpoint::Unknown:
        call.Text(404, texts::UnknownTarget);
        break;
    }
}

} // namespace

void Respond(const Request &request, const Sources &sources, Send send) {
    Call call{sources, SendOnce(std::move(send))};
    call.head = request.method() == bhttp::verb::head;
    Guarded(call, [&] { // until the head is vetted, a 500 closes the connection
        // How its body is framed, who it is for and who sent it, before
        // anything else: a refused one never reaches a source or the network.
        if (const Refusal refusal = Vet(HeadOf(request.version(), request), sources.hosts);
            refusal.status != 0) {
            call.keepAlive = !refusal.close && request.keep_alive();
            call.Text(refusal.status, std::string(refusal.text));
            return;
        }
        call.keepAlive = request.keep_alive();
        if (request.method() != bhttp::verb::get && !call.head) {
            call.endpoint = Endpoint::Unknown;
            Response response = NewResponse(405);
            response.set(bhttp::field::allow, "GET, HEAD");
            response.body() = texts::MethodNotAllowed;
            call.Answer(std::move(response), "none");
            return;
        }
        const Target target =
            ParseTarget(std::string_view(request.target().data(), request.target().size()));
        call.endpoint = target.endpoint;
        Route(call, request, target);
    });
}

Reply RespondToBadRead(BadRead what, bool head) {
    unsigned status = 400;
    const char *text = texts::Malformed;
    switch (what) {
    case BadRead::Late:
        status = 408;
        text = texts::Late;
        break;
    case BadRead::HeadTooLarge:
        text = texts::HeadTooLarge;
        break;
    case BadRead::BodyFollows:
        text = texts::BodyFollows;
        break;
    case BadRead::Malformed:
        break;
    }
    Response response = NewResponse(status);
    response.body() = text;
    response.keep_alive(false);
    response.prepare_payload();
    if (head)
        response.body().clear();
    return Reply{std::move(response), Endpoint::Bad, "none"};
}

} // namespace service
