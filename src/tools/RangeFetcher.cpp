#include "RangeFetcher.h"

#include "Interrupt.h"
#include "Progress.h"
#include "ToolError.h"
#include "http/MultiDriver.h"
#include "lekmora/Version.h"

#include <algorithm>
#include <memory>
#include <queue>

namespace indextool {

namespace {

using Clock = std::chrono::steady_clock;

std::string UserAgent() {
    return std::string("lekmora-index/") + lekmora::Version;
}

// A transfer slot, reused for one range after another.
struct Transfer : http::Transfer {
    explicit Transfer(std::size_t maxBody)
        : http::Transfer(maxBody) {}
    http::HeaderList requestHeaders;
    std::string url;
    std::uint32_t prefix = 0;
    int tries = 0; // failed tries so far
    bool conditional = false;
    hashindex::RangeMeta asked; // the validators, for the answer to a conditional request
};

struct Retry {
    Clock::time_point due;
    std::uint32_t prefix;
    int tries;
    bool operator>(const Retry &other) const { return due > other.due; }
};

// A value that can go into a request header as it is (no line breaks from a
// tampered index end up in the request).
bool HeaderSafe(const std::string &value) {
    return !value.empty() &&
           std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// The header lines of one request: the settings' own, then `condition` when
// there is one. Null when there are none.
http::HeaderList RequestHeaders(const std::vector<std::string> &lines,
                                const std::string &condition) {
    http::HeaderList list;
    const auto append = [&list](const std::string &line) {
        curl_slist *const longer = curl_slist_append(list.get(), line.c_str());
        if (!longer) // the list as it was stays the caller's
            throw ToolError(ExitNetwork, "libcurl nicht einsatzbereit.");
        if (!list)
            list.reset(longer);
    };
    for (const std::string &line : lines)
        append(line);
    if (!condition.empty())
        append(condition);
    return list;
}

bool TransientCurlError(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_WEIRD_SERVER_REPLY:
        return true;
    default:
        return false;
    }
}

// The local service marks a 503 that lasts until it loads another index
// (service/Handlers.cpp); a busy one has no such header.
bool MarkedLasting(CURL *easy) {
    curl_header *header = nullptr;
    return curl_easy_header(easy, "Lekmora-Unavailable", 0, CURLH_HEADER, -1, &header) == CURLHE_OK;
}

// The start of `body`, cut before a UTF-8 character that would not fit.
std::string LastingText(const std::string &body) {
    std::size_t length = std::min(body.size(), FetchFailure::LastingTextMax);
    while (length < body.size() && length > 0 &&
           (static_cast<unsigned char>(body[length]) & 0xC0) == 0x80)
        --length;
    return body.substr(0, length);
}

std::string CurlFailureText(CURLcode code) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return "Zeitüberschreitung";
    case CURLE_COULDNT_CONNECT:
        return "keine Verbindung zum Server";
    case CURLE_COULDNT_RESOLVE_HOST:
        return "Servername nicht aufzulösen";
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
        return "Verbindung abgebrochen";
    default:
        return std::string("Übertragungsfehler (") + std::to_string(int(code)) + ": " +
               curl_easy_strerror(code) + ")";
    }
}

} // namespace

BackoffWindow Backoff(int tries, std::chrono::milliseconds first, std::chrono::milliseconds most) {
    const auto longest =
        std::min<std::chrono::milliseconds>(first * (1LL << std::clamp(tries - 1, 0, 20)), most);
    return {longest / 2, longest};
}

std::chrono::milliseconds RetryPause(std::chrono::seconds retryAfter, int tries,
                                     const FetchSettings &settings, std::minstd_rand &random) {
    if (retryAfter >= std::chrono::seconds(0))
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::min(retryAfter, settings.longestRetryAfter));
    const BackoffWindow window = Backoff(tries, settings.firstBackoff, settings.maxBackoff);
    std::uniform_int_distribution<long long> spread(window.shortest.count(),
                                                    window.longest.count());
    return std::chrono::milliseconds(spread(random));
}

RangeFetcher::RangeFetcher(FetchSettings settings)
    : FSettings(std::move(settings)) {
    const http::UrlHandle url(curl_url());
    char *scheme = nullptr;
    const bool parsed =
        url && curl_url_set(url.get(), CURLUPART_URL, FSettings.base.c_str(), 0) == CURLUE_OK &&
        curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
    const std::string schemeText = scheme ? scheme : "";
    curl_free(scheme);
    if (!parsed || (schemeText != "http" && schemeText != "https"))
        throw ToolError(ExitUsage, "Die Basisadresse muss mit http:// oder https:// beginnen.");
    FSettings.parallel = std::max(1, FSettings.parallel);
    FSettings.maxTries = std::max(1, FSettings.maxTries);
}

namespace {

// One call of Run: the transfer slots, the queue of ranges and the retries.
// Each step is a member: starting a transfer, taking its end, scheduling a
// retry, and how long to wait for the network.
class FetchRun {
public:
    FetchRun(const FetchSettings &settings, const std::vector<std::uint32_t> &todo,
             const RangeFetcher::Validators &validators, const RangeFetcher::Sink &sink,
             Progress &progress)
        : FSettings(settings)
        , FTodo(todo)
        , FValidators(validators)
        , FSink(sink)
        , FProgress(progress)
        , FQuery(settings.kind == hashindex::HashKind::Ntlm ? "?mode=ntlm" : "")
        , FJitter(std::random_device{}())
        , FLastAnswer(Clock::now()) {
        const std::size_t count = std::min(std::size_t(settings.parallel), todo.size());
        for (std::size_t i = 0; i < count; ++i)
            AddSlot();
    }
    FetchRun(const FetchRun &) = delete;
    FetchRun &operator=(const FetchRun &) = delete;

    FetchCounts Go(const RangeFetcher::Tick &tick) {
        while (FFinished < FTodo.size()) {
            ThrowIfInterrupted();
            StartWhatIsDue();
            const bool ended = FDriver.Perform([this](http::Transfer &transfer, CURLcode result) {
                Complete(static_cast<Transfer &>(transfer), result);
            }) > 0;
            tick(FFinished);
            ThrowIfSilent();
            if (!ended) // after an end, free slots start the next transfers first
                FDriver.Poll(WaitTime());
        }
        return FCounts;
    }

private:
    void AddSlot() {
        auto transfer = std::make_unique<Transfer>(FSettings.maxBody);
        CURL *easy = transfer->Easy();
        if (http::ApplyTransportDefaults(easy, FSettings.transport) != CURLE_OK)
            throw ToolError(ExitNetwork, "libcurl nicht einsatzbereit.");
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
        // Over TLS a transfer waits to learn whether the first connection
        // multiplexes (HTTP/2); plain http stays HTTP/1.1, where that wait
        // would queue every transfer behind one that gets no answer.
        if (FSettings.base.starts_with("https:"))
            curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, ""); // whatever libcurl can decode
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, UserAgent().c_str()); // libcurl keeps a copy
        FIdle.push_back(transfer.get());
        FSlots.push_back(std::move(transfer));
    }

    // Retries whose pause is over first, then new ranges, as long as slots are
    // free and no 429 holds everything back.
    void StartWhatIsDue() {
        const auto now = Clock::now();
        while (!FIdle.empty() && now >= FHoldUntil) {
            if (!FRetries.empty() && FRetries.top().due <= now) {
                const Retry retry = FRetries.top();
                FRetries.pop();
                Start(retry.prefix, retry.tries);
            } else if (FNext < FTodo.size()) {
                Start(FTodo[FNext++], 0);
            } else {
                break;
            }
        }
    }

    void Start(std::uint32_t prefix, int tries) {
        Transfer *transfer = FIdle.back();
        FIdle.pop_back();
        transfer->prefix = prefix;
        transfer->tries = tries;
        transfer->Clear();
        transfer->url = FSettings.base + hashindex::PrefixText(prefix) + FQuery;
        transfer->asked = {};
        std::string condition;
        if (FValidators) {
            transfer->asked = FValidators(prefix);
            const hashindex::RangeMeta &known = transfer->asked;
            if (HeaderSafe(known.etag))
                condition = "If-None-Match: " + known.etag;
            else if (HeaderSafe(known.lastModified))
                condition = "If-Modified-Since: " + known.lastModified;
        }
        transfer->requestHeaders = RequestHeaders(FSettings.requestHeaders, condition);
        transfer->conditional = !condition.empty();
        CURL *easy = transfer->Easy();
        curl_easy_setopt(easy, CURLOPT_URL, transfer->url.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->requestHeaders.get());
        FDriver.Add(*transfer);
    }

    void Complete(Transfer &transfer, CURLcode result) {
        FIdle.push_back(&transfer);
        const long status = transfer.Status();
        if (result == CURLE_OK)
            FLastAnswer = Clock::now();
        if (result != CURLE_OK) {
            if (transfer.TooLarge())
                ScheduleRetryOrThrow(transfer, "Antwort des Servers zu groß", false, NoRetryAfter);
            else
                ScheduleRetryOrThrow(transfer, CurlFailureText(result), TransientCurlError(result),
                                     NoRetryAfter);
            return;
        }
        if (status == 200 || (status == 304 && transfer.conditional)) {
            FetchedRange answer;
            answer.prefix = transfer.prefix;
            answer.unchanged = status == 304;
            answer.body = transfer.Body();
            answer.meta = {transfer.Headers().etag, transfer.Headers().lastModified};
            answer.asked = transfer.asked;
            try {
                FSink(answer);
            } catch (const hashindex::IndexError &) {
                // The text is not repeated: it may quote the answer's lines.
                ScheduleRetryOrThrow(transfer, "ungültige Antwort des Servers", true, NoRetryAfter);
                return;
            }
            ++FFinished;
            ++FCounts.answers;
            if (answer.unchanged)
                ++FCounts.unchanged;
            return;
        }
        const std::string reason = "HTTP " + std::to_string(status);
        const bool transient = status == 408 || status == 429 || status >= 500;
        if (transient && MarkedLasting(transfer.Easy()))
            throw FetchFailure(reason,
                               "Download fehlgeschlagen: Der Server liefert keine Bereiche, auch "
                               "nicht bei einem neuen Versuch (" +
                                   reason + ").",
                               LastingText(transfer.Body()));
        const auto asked =
            http::RetryAfterDelay(transfer.Headers().retryAfter, std::chrono::system_clock::now());
        const auto until = ScheduleRetryOrThrow(transfer, reason, transient, asked);
        // "Too many requests" concerns the whole client: nothing new starts before then.
        if (status == 429)
            FHoldUntil = std::max(FHoldUntil, until);
    }

    // Schedules the next try of a failed range, or ends the run; returns when
    // the next try is due.
    Clock::time_point ScheduleRetryOrThrow(const Transfer &transfer, const std::string &reason,
                                           bool transient, std::chrono::seconds retryAfter) {
        const int tries = transfer.tries + 1;
        if (!transient)
            throw FetchFailure(reason, "Download fehlgeschlagen: " + reason + ".");
        if (tries >= FSettings.maxTries)
            throw FetchFailure(reason, "Ein Bereich ließ sich nach " + std::to_string(tries) +
                                           " Versuchen nicht laden (zuletzt: " + reason +
                                           "). Ein neuer Aufruf setzt den Download fort.");
        const auto now = Clock::now();
        const auto delay = RetryPause(retryAfter, tries, FSettings, FJitter);
        FRetries.push({now + delay, transfer.prefix, tries});
        ++FCounts.retries;
        if (now - FLastNote >= std::chrono::seconds(1)) {
            FLastNote = now;
            FProgress.Note("Fehler: " + reason + " – neuer Versuch (" + std::to_string(tries + 1) +
                           " von " + std::to_string(FSettings.maxTries) + ")");
        }
        return now + delay;
    }

    // Each range has its own tries, but a server that takes connections and
    // never answers would use them up one after another for hours: the run
    // ends when no answer came for as long as one range's tries may stall (a
    // pause that a 429 asked for not counted).
    void ThrowIfSilent() const {
        const auto window =
            FSettings.maxTries * std::chrono::seconds(FSettings.transport.stallSeconds);
        if (Clock::now() - std::max(FLastAnswer, FHoldUntil) <= window)
            return;
        const std::string seconds = std::to_string(window.count());
        throw FetchFailure("keine Antwort in " + seconds + " Sekunden",
                           "Der Server antwortet nicht: in " + seconds +
                               " Sekunden kam keine Antwort. Ein neuer Aufruf setzt den Download "
                               "fort.");
    }

    // Until the network has news, the next retry is due or a 429 pause ends;
    // at most 200 ms, so Ctrl+C is seen soon.
    std::chrono::milliseconds WaitTime() const {
        const auto now = Clock::now();
        auto wait = std::chrono::milliseconds(200);
        const auto until = [&](Clock::time_point when) {
            if (when > now)
                wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          when - now + std::chrono::milliseconds(1)));
            else if (!FIdle.empty())
                wait = std::chrono::milliseconds(0);
        };
        if (!FRetries.empty())
            until(std::max(FRetries.top().due, FHoldUntil));
        else if (FNext < FTodo.size() && !FIdle.empty())
            until(FHoldUntil);
        return wait;
    }

    static constexpr std::chrono::seconds NoRetryAfter{-1};

    const FetchSettings &FSettings;
    const std::vector<std::uint32_t> &FTodo;
    const RangeFetcher::Validators &FValidators;
    const RangeFetcher::Sink &FSink;
    Progress &FProgress;
    std::vector<std::unique_ptr<Transfer>> FSlots;
    std::vector<Transfer *> FIdle;
    http::MultiDriver FDriver; // after the slots: gone before them, so it lets go of them first
    std::string FQuery;
    std::priority_queue<Retry, std::vector<Retry>, std::greater<>> FRetries;
    std::size_t FNext = 0;
    std::uint64_t FFinished = 0;
    Clock::time_point FHoldUntil = Clock::time_point::min();
    // Far enough back that the first note comes at once, near enough that
    // "now - FLastNote" cannot overflow.
    Clock::time_point FLastNote{};
    std::minstd_rand FJitter;
    Clock::time_point FLastAnswer; // the server's last answer, or when the run began
    FetchCounts FCounts;
};

} // namespace

FetchCounts RangeFetcher::Run(const std::vector<std::uint32_t> &todo, const Validators &validators,
                              const Sink &sink, const Tick &tick, Progress &progress) {
    if (todo.empty())
        return {};
    try {
        FetchRun run(FSettings, todo, validators, sink, progress);
        return run.Go(tick);
    } catch (const http::CurlError &) {
        throw ToolError(ExitNetwork, "libcurl nicht einsatzbereit.");
    }
}

} // namespace indextool
