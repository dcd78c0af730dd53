#include "Curl.h"

#include <cstdlib>
#include <mutex>
#include <string>

namespace http {

std::string NoProxyList() {
    // libcurl reads no_proxy before NO_PROXY; "*" alone means no proxy at all.
    std::string list = "localhost,127.0.0.0/8,::1";
    for (const char *name : {"no_proxy", "NO_PROXY"}) {
        const char *value = std::getenv(name);
        if (value == nullptr || *value == '\0')
            continue;
        const std::string named = value;
        return named == "*" ? named : named + ',' + list;
    }
    return list;
}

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
    // libcurl copies the string.
    keep(set(CURLOPT_NOPROXY, NoProxyList().c_str()));
    return result;
}

} // namespace http
