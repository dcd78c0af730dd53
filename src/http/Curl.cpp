#include "Curl.h"

#include <mutex>

namespace http {

CURLcode GlobalInitOnce() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result;
}

CURLcode ApplyTransportDefaults(CURL *handle, const TransportSettings &settings) {
    const auto set = [handle](CURLoption option, auto value) {
        return curl_easy_setopt(handle, option, value);
    };
    CURLcode result = CURLE_OK;
    const auto keep = [&result](CURLcode code) {
        if (result == CURLE_OK)
            result = code;
    };
    keep(set(CURLOPT_PROTOCOLS_STR, "http,https"));
    keep(set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    keep(set(CURLOPT_NOSIGNAL, 1L));
    keep(set(CURLOPT_CONNECTTIMEOUT_MS, settings.connectTimeoutMs));
    keep(set(CURLOPT_LOW_SPEED_LIMIT, 1L));
    keep(set(CURLOPT_LOW_SPEED_TIME, settings.stallSeconds));
    if (!settings.caFile.empty())
        keep(set(CURLOPT_CAINFO, settings.caFile.c_str()));
    return result;
}

} // namespace http
