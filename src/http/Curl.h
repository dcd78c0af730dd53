#pragma once

// The libcurl layer every program shares: owning handles for libcurl's C
// objects, the one-time global set-up and the transport settings that every
// transfer of the project uses. Plain C++, no Qt.

#include <curl/curl.h>
#include <memory>
#include <string>

namespace http {

struct EasyCleanup {
    void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
};
struct MultiCleanup {
    void operator()(CURLM *handle) const { curl_multi_cleanup(handle); }
};
struct ShareCleanup {
    void operator()(CURLSH *handle) const { curl_share_cleanup(handle); }
};
struct ListCleanup {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
struct UrlCleanup {
    void operator()(CURLU *url) const { curl_url_cleanup(url); }
};

using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;
using ShareHandle = std::unique_ptr<CURLSH, ShareCleanup>;
using HeaderList = std::unique_ptr<curl_slist, ListCleanup>;
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;

// Runs curl_global_init the first time it is called and returns its result
// every time. Call it from main before any thread starts; the window's client
// calls it too for programs that did not.
CURLcode GlobalInitOnce();

// What every transfer of the project sets up the same way.
struct TransportSettings {
    long connectTimeoutMs = 60000;
    // A transfer that moves less than one byte per second for this long has
    // stalled and ends with CURLE_OPERATION_TIMEDOUT.
    long stallSeconds = 60;
    // Trusted certificates; empty means the system's trust store.
    std::string caFile;
};

// The hosts that no transfer sends through a proxy: those of no_proxy (or
// NO_PROXY) in the environment, and always this machine's loopback names and
// addresses. libcurl would send a request for 127.0.0.1 to http_proxy unless
// no_proxy names it, and the window's hop to the local service carries a
// password in clear; a system's own proxy settings skip local addresses too.
std::string NoProxyList();

// Only http and https (also after redirects), no signals (transfers run on
// worker threads), the trust store, connect time-out and stall detection. The
// proxy is left to libcurl, which takes it from the environment (http_proxy,
// https_proxy), except for the hosts of NoProxyList(). Returns the first option
// libcurl refused, or CURLE_OK.
CURLcode ApplyTransportDefaults(CURL *handle, const TransportSettings &settings);

} // namespace http
