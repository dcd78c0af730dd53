#include "Upstream.h"

#include "http/MultiDriver.h"

#include <algorithm>

namespace service {

struct Upstream::Transfer : http::Transfer {
    explicit Transfer(std::size_t maxBody)
        : http::Transfer(maxBody) {}
    http::HeaderList headers;
    std::string url;
    Done done;
};

namespace {

// What of a header's value is passed on to the service's own client:
// printable ASCII and inner blanks, at most `most` characters.
std::string PassableValue(std::string_view value, std::size_t most = 64) {
    std::string kept;
    for (const char c : value)
        if (c > 0x20 && c < 0x7F)
            kept += c;
        else if (c == ' ' && !kept.empty())
            kept += c;
    while (!kept.empty() && kept.back() == ' ')
        kept.pop_back();
    return kept.substr(0, most);
}

void Answer(const Upstream::Done &done, UpstreamAnswer::Outcome outcome) {
    UpstreamAnswer answer;
    answer.outcome = outcome;
    done(std::move(answer));
}

} // namespace

Upstream::Upstream(Settings settings)
    : FSettings(std::move(settings)) {
    http::GlobalInitOnce();
    FDriver = std::make_unique<http::MultiDriver>();
    FThread = std::thread([this] { Run(); });
}

Upstream::~Upstream() {
    {
        const std::lock_guard<std::mutex> hold(FLock);
        FStop = true;
    }
    FDriver->Wake();
    FThread.join();
}

void Upstream::Get(std::string url, std::vector<std::string> headers, Done done) {
    std::unique_ptr<Transfer> transfer;
    try {
        transfer = std::make_unique<Transfer>(FSettings.maxBody);
    } catch (const http::CurlError &) {
        Answer(done, UpstreamAnswer::Outcome::Failed);
        return;
    }
    transfer->url = std::move(url);
    transfer->done = std::move(done);
    for (const std::string &line : headers) {
        curl_slist *list = curl_slist_append(transfer->headers.get(), line.c_str());
        if (list) {
            (void)transfer->headers.release();
            transfer->headers.reset(list);
        }
    }
    {
        const std::lock_guard<std::mutex> hold(FLock);
        if (!FStop && FCount < FSettings.maxTransfers) {
            ++FCount;
            FWaiting.push_back(std::move(transfer));
            FDriver->Wake();
            return;
        }
    }
    Answer(transfer->done, UpstreamAnswer::Outcome::Busy);
}

void Upstream::StartWaiting() {
    std::vector<std::unique_ptr<Transfer>> waiting;
    {
        const std::lock_guard<std::mutex> hold(FLock);
        waiting.swap(FWaiting);
    }
    for (auto &transfer : waiting) {
        CURL *easy = transfer->Easy();
        http::TransportSettings transport;
        transport.connectTimeoutMs = long(FSettings.timeout.count());
        transport.caFile = FSettings.caFile;
        bool started = http::ApplyTransportDefaults(easy, transport) == CURLE_OK;
        if (started) {
            curl_easy_setopt(easy, CURLOPT_URL, transfer->url.c_str());
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
            curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
            curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(FSettings.timeout.count()));
            curl_easy_setopt(easy, CURLOPT_USERAGENT, FSettings.userAgent.c_str());
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers.get());
            curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
            try {
                FDriver->Add(*transfer);
            } catch (const http::CurlError &) {
                started = false;
            }
        }
        if (!started) {
            Answer(transfer->done, UpstreamAnswer::Outcome::Failed);
            const std::lock_guard<std::mutex> hold(FLock);
            --FCount;
            continue;
        }
        FRunning.push_back(std::move(transfer));
    }
}

void Upstream::Finish(Transfer &ended, int code) {
    const auto it = std::find_if(FRunning.begin(), FRunning.end(),
                                 [&ended](const auto &t) { return t.get() == &ended; });
    if (it == FRunning.end())
        return;
    const std::unique_ptr<Transfer> transfer = std::move(*it);
    FRunning.erase(it);
    const CURLcode result = CURLcode(code);
    UpstreamAnswer answer;
    if (result == CURLE_OK) {
        answer.outcome = UpstreamAnswer::Outcome::Answered;
        answer.status = transfer->Status();
        answer.body = transfer->TakeBody();
    } else {
        answer.outcome = transfer->TooLarge()                 ? UpstreamAnswer::Outcome::TooLarge
                         : result == CURLE_OPERATION_TIMEDOUT ? UpstreamAnswer::Outcome::TimedOut
                                                              : UpstreamAnswer::Outcome::Failed;
    }
    answer.retryAfter = PassableValue(transfer->Headers().retryAfter);
    answer.etag = PassableValue(transfer->Headers().etag, 256);
    answer.lastModified = PassableValue(transfer->Headers().lastModified);
    transfer->done(std::move(answer));
    const std::lock_guard<std::mutex> hold(FLock);
    --FCount;
}

void Upstream::Run() {
    const auto ended = [this](http::Transfer &transfer, CURLcode result) {
        Finish(static_cast<Transfer &>(transfer), int(result));
    };
    for (;;) {
        {
            const std::lock_guard<std::mutex> hold(FLock);
            if (FStop)
                break;
        }
        StartWaiting();
        try {
            FDriver->Perform(ended);
        } catch (const http::CurlError &) {
            // As with a transfer that breaks: the loop goes on, the time-outs end it.
        }
        FDriver->Poll(std::chrono::milliseconds(1000));
    }
    for (const auto &transfer : FRunning)
        FDriver->Remove(*transfer);
    FRunning.clear();
    const std::lock_guard<std::mutex> hold(FLock);
    FWaiting.clear();
}

} // namespace service
