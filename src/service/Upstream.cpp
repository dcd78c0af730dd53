#include "Upstream.h"

#include "http/Curl.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace service {

struct Upstream::Transfer {
    http::EasyHandle easy;
    http::HeaderList headers;
    std::string url;
    std::size_t maxBody = 0;
    bool tooLarge = false;
    UpstreamAnswer answer;
    Done done;
};

namespace {

size_t CollectBody(char *data, size_t size, size_t count, void *user) {
    auto *transfer = static_cast<Upstream::Transfer *>(user);
    const size_t bytes = size * count;
    if (transfer->answer.body.size() + bytes > transfer->maxBody) {
        transfer->tooLarge = true;
        return 0;
    }
    transfer->answer.body.append(data, bytes);
    return bytes;
}

size_t CollectHeader(char *data, size_t size, size_t count, void *user) {
    auto *transfer = static_cast<Upstream::Transfer *>(user);
    const size_t bytes = size * count;
    const std::string_view line(data, bytes);
    if (line.starts_with("HTTP/")) {
        transfer->answer.retryAfter.clear(); // a new answer after an interim one
        return bytes;
    }
    constexpr std::string_view Name = "retry-after:";
    if (line.size() > Name.size() && strncasecmp(line.data(), Name.data(), Name.size()) == 0) {
        std::string value;
        for (const char c : line.substr(Name.size()))
            if (c > 0x20 && c < 0x7F)
                value += c;
            else if (c == ' ' && !value.empty())
                value += c;
        while (!value.empty() && value.back() == ' ')
            value.pop_back();
        transfer->answer.retryAfter = value.substr(0, 64);
    }
    return bytes;
}

} // namespace

Upstream::Upstream(Settings settings)
    : FSettings(std::move(settings)) {
    http::GlobalInitOnce();
    FThread = std::thread([this] { Run(); });
}

Upstream::~Upstream() {
    {
        const std::lock_guard<std::mutex> hold(FLock);
        FStop = true;
        if (FMulti)
            curl_multi_wakeup(static_cast<CURLM *>(FMulti));
    }
    FThread.join();
}

void Upstream::Get(std::string url, std::vector<std::string> headers, Done done) {
    auto transfer = std::make_unique<Transfer>();
    transfer->url = std::move(url);
    transfer->maxBody = FSettings.maxBody;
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
            if (FMulti)
                curl_multi_wakeup(static_cast<CURLM *>(FMulti));
            return;
        }
    }
    UpstreamAnswer busy;
    busy.outcome = UpstreamAnswer::Outcome::Busy;
    transfer->done(std::move(busy));
}

void Upstream::StartWaiting() {
    std::vector<std::unique_ptr<Transfer>> waiting;
    {
        const std::lock_guard<std::mutex> hold(FLock);
        waiting.swap(FWaiting);
    }
    for (auto &transfer : waiting) {
        transfer->easy.reset(curl_easy_init());
        CURL *easy = transfer->easy.get();
        http::TransportSettings transport;
        transport.connectTimeoutMs = long(FSettings.timeout.count());
        transport.caFile = FSettings.caFile;
        CURLcode set = easy ? http::ApplyTransportDefaults(easy, transport) : CURLE_OUT_OF_MEMORY;
        if (set == CURLE_OK) {
            curl_easy_setopt(easy, CURLOPT_URL, transfer->url.c_str());
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
            curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
            curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(FSettings.timeout.count()));
            curl_easy_setopt(easy, CURLOPT_USERAGENT, FSettings.userAgent.c_str());
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers.get());
            curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CollectBody);
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
            curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CollectHeader);
            curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
            curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
            set = CURLcode(curl_multi_add_handle(static_cast<CURLM *>(FMulti), easy) == CURLM_OK
                               ? CURLE_OK
                               : CURLE_FAILED_INIT);
        }
        if (set != CURLE_OK) {
            transfer->answer.outcome = UpstreamAnswer::Outcome::Failed;
            transfer->done(std::move(transfer->answer));
            const std::lock_guard<std::mutex> hold(FLock);
            --FCount;
            continue;
        }
        FRunning.push_back(std::move(transfer));
    }
}

void Upstream::FinishDone() {
    CURLM *multi = static_cast<CURLM *>(FMulti);
    int left = 0;
    while (CURLMsg *message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        CURL *easy = message->easy_handle;
        const CURLcode result = message->data.result;
        curl_multi_remove_handle(multi, easy);
        const auto it = std::find_if(FRunning.begin(), FRunning.end(),
                                     [easy](const auto &t) { return t->easy.get() == easy; });
        if (it == FRunning.end())
            continue;
        std::unique_ptr<Transfer> transfer = std::move(*it);
        FRunning.erase(it);
        UpstreamAnswer &answer = transfer->answer;
        if (result == CURLE_OK) {
            answer.outcome = UpstreamAnswer::Outcome::Answered;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
        } else {
            answer.outcome = transfer->tooLarge ? UpstreamAnswer::Outcome::TooLarge
                             : result == CURLE_OPERATION_TIMEDOUT
                                 ? UpstreamAnswer::Outcome::TimedOut
                                 : UpstreamAnswer::Outcome::Failed;
            answer.body.clear();
        }
        transfer->done(std::move(answer));
        const std::lock_guard<std::mutex> hold(FLock);
        --FCount;
    }
}

void Upstream::Run() {
    http::MultiHandle multi(curl_multi_init());
    {
        const std::lock_guard<std::mutex> hold(FLock);
        FMulti = multi.get();
    }
    for (;;) {
        {
            const std::lock_guard<std::mutex> hold(FLock);
            if (FStop)
                break;
        }
        StartWaiting();
        int running = 0;
        curl_multi_perform(multi.get(), &running);
        FinishDone();
        curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
    for (const auto &transfer : FRunning)
        curl_multi_remove_handle(multi.get(), transfer->easy.get());
    FRunning.clear();
    const std::lock_guard<std::mutex> hold(FLock);
    FWaiting.clear();
    FMulti = nullptr;
}

} // namespace service
