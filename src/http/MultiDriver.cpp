#include "MultiDriver.h"

namespace http {

Transfer::Transfer(std::size_t maxBody)
    : FEasy(curl_easy_init())
    , FMaxBody(maxBody) {
    if (!FEasy)
        throw CurlError("libcurl made no easy handle");
    CURL *easy = FEasy.get();
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::CollectBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::CollectHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
}

void Transfer::Clear() {
    FBody.clear();
    FHeaders = {};
    FTooLarge = false;
}

long Transfer::Status() const {
    long status = 0;
    curl_easy_getinfo(FEasy.get(), CURLINFO_RESPONSE_CODE, &status);
    return status;
}

size_t Transfer::CollectBody(char *data, size_t size, size_t count, void *self) {
    auto *transfer = static_cast<Transfer *>(self);
    const size_t bytes = size * count;
    if (transfer->FBody.size() + bytes > transfer->FMaxBody) {
        transfer->FTooLarge = true;
        return 0; // libcurl ends the transfer with CURLE_WRITE_ERROR
    }
    transfer->FBody.append(data, bytes);
    return bytes;
}

size_t Transfer::CollectHeader(char *data, size_t size, size_t count, void *self) {
    ReadHeaderLine(std::string_view(data, size * count), static_cast<Transfer *>(self)->FHeaders);
    return size * count;
}

MultiDriver::MultiDriver()
    : FMulti(curl_multi_init()) {
    if (!FMulti)
        throw CurlError("libcurl made no multi handle");
    curl_multi_setopt(FMulti.get(), CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
}

MultiDriver::~MultiDriver() {
    // No easy handle is cleaned up by its owner while the multi handle holds it.
    for (Transfer *transfer : FRunning)
        curl_multi_remove_handle(FMulti.get(), transfer->Easy());
}

void MultiDriver::Add(Transfer &transfer) {
    if (FRunning.contains(&transfer))
        return;
    if (curl_multi_add_handle(FMulti.get(), transfer.Easy()) != CURLM_OK)
        throw CurlError("libcurl took no transfer");
    FRunning.insert(&transfer);
}

void MultiDriver::Remove(Transfer &transfer) {
    if (FRunning.erase(&transfer) != 0)
        curl_multi_remove_handle(FMulti.get(), transfer.Easy());
}

std::size_t MultiDriver::Perform(const Ended &ended) {
    int running = 0;
    if (curl_multi_perform(FMulti.get(), &running) != CURLM_OK)
        throw CurlError("libcurl's multi handle failed");
    std::size_t count = 0;
    int left = 0;
    while (CURLMsg *message = curl_multi_info_read(FMulti.get(), &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        const CURLcode result = message->data.result; // the message dies with the removal
        Transfer *transfer = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
        if (!transfer || !FRunning.contains(transfer))
            continue;
        Remove(*transfer);
        ++count;
        ended(*transfer, result);
    }
    return count;
}

void MultiDriver::Poll(std::chrono::milliseconds longest) {
    curl_multi_poll(FMulti.get(), nullptr, 0, int(longest.count()), nullptr);
}

void MultiDriver::Wake() {
    curl_multi_wakeup(FMulti.get());
}

} // namespace http
