// What reaches the service from outside: a request as the HTTP parser reads
// it, its head as the service vets it (framing, Host, Origin) and its target
// as the service reads that (first byte even), or a
// version-3 breach list for the account bridge (first byte odd). Every input
// ends in an answer or a refusal, never a crash.
#include "AccountBridge.h"
#include "RequestTarget.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
// GCC 12 with the sanitizers takes the parser's optional content length for
// one that may be read unset (a known false alarm in Boost.Optional).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/parser.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const std::string_view input(reinterpret_cast<const char *>(data + 1), size - 1);
    if (data[0] % 2) {
        (void)service::TranslateBreaches(input);
        return 0;
    }
    (void)service::ParseTarget(input); // the bytes as a target of their own

    boost::beast::http::request_parser<boost::beast::http::empty_body> parser;
    parser.header_limit(8192);
    parser.eager(true);
    boost::beast::error_code error;
    std::size_t used = 0;
    while (used < input.size() && !error && !parser.is_header_done()) {
        const std::size_t step =
            parser.put(boost::asio::const_buffer(input.data() + used, input.size() - used), error);
        if (step == 0)
            break;
        used += step;
    }
    if (!error && parser.is_header_done()) {
        const service::HostPolicy policy{47633, {"lekmora.example", "proxy.example:8443"}};
        (void)service::Vet(service::HeadOf(parser.get().version(), parser.get()), policy);
        const auto target = parser.get().target();
        (void)service::ParseTarget(std::string_view(target.data(), target.size()));
    }
    return 0;
}
