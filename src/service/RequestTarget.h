#pragma once

// What a request asks of the service, read from its request target: the
// endpoint and its value, decoded and checked; and whether its head may be
// answered at all (who it is addressed to, who sent it, how its body is
// framed). Plain C++, no I/O, so the fuzz target can run every byte sequence
// through it.

#include "hashindex/HashIndex.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace service {

// What a request asks for; Bad: a target the service cannot read.
enum class Endpoint { Password, Account, Range, Health, Breaches, Breach, Unknown, Bad };

// The endpoint's name in the log.
std::string_view EndpointName(Endpoint endpoint);

// A request target, read: the endpoint and its decoded value.
struct Target {
    Endpoint endpoint = Endpoint::Unknown;
    hashindex::Hash digest{};                             // Password: SHA-1 of the password
    std::string address;                                  // Account: the decoded address
    std::string breach;                                   // Breach: the decoded name
    std::uint32_t prefix = 0;                             // Range
    hashindex::HashKind kind = hashindex::HashKind::Sha1; // Range
    bool checkUpstream = false;                           // Health: "?check=upstream"
    std::string problem;                                  // Bad: why, in German
};

// Longest request target taken (path and query, as sent).
constexpr std::size_t MaxTargetBytes = 4096;

// Reads a request target such as "/api/v2/pwnedpassword/p%C3%A4ss".
// A password is percent-decoded ("+" is a blank, as the window escapes it)
// and digested over its UTF-8 bytes; 40 hex digits in either case are taken
// as the digest itself. Hex runs longer than 40 digits are refused as a
// mistyped digest. Bad escapes, a NUL, text that is not UTF-8 and overlong
// targets give Endpoint::Bad with a text. Throws hashindex::IndexError when
// the digest cannot be computed.
Target ParseTarget(std::string_view target);

// The fields of a request head that decide whether it is answered.
struct RequestHead {
    unsigned version = 11; // 10 or 11
    std::vector<std::string_view> hosts;
    std::vector<std::string_view> origins;
    std::vector<std::string_view> fetchSites;      // Sec-Fetch-Site
    std::vector<std::string_view> transferCodings; // Transfer-Encoding
    bool contentLength = false;
};

// Collects them from a parsed head: any list of fields whose entries have
// name_string() and value(), such as Boost.Beast's. The views point into
// `fields`.
template <typename Fields> RequestHead HeadOf(unsigned version, const Fields &fields) {
    const auto is = [](std::string_view name, std::string_view lower) {
        if (name.size() != lower.size())
            return false;
        for (std::size_t i = 0; i < name.size(); ++i)
            if ((name[i] | 0x20) != lower[i])
                return false;
        return true;
    };
    RequestHead head;
    head.version = version;
    for (const auto &field : fields) {
        const std::string_view name(field.name_string().data(), field.name_string().size());
        const std::string_view value(field.value().data(), field.value().size());
        if (is(name, "host"))
            head.hosts.push_back(value);
        else if (is(name, "origin"))
            head.origins.push_back(value);
        else if (is(name, "sec-fetch-site"))
            head.fetchSites.push_back(value);
        else if (is(name, "transfer-encoding"))
            head.transferCodings.push_back(value);
        else if (is(name, "content-length"))
            head.contentLength = true;
    }
    return head;
}

// The names requests may be addressed to: this machine's loopback names
// (localhost, 127.0.0.0/8, [::1]) with the service's port or none, and the
// configured ones ("name" with any port or none, "name:port").
struct HostPolicy {
    std::uint16_t port = 0;
    std::vector<std::string> allowed; // lower case
};

// Why a request is not answered: status 0 when it may be. The text is German.
struct Refusal {
    unsigned status = 0;
    std::string_view text;
    bool close = false; // the rest of the connection cannot be trusted
};

// Refuses, in this order: a transfer coding that does not end in "chunked",
// or comes with a Content-Length or on HTTP/1.0 (400, close); HTTP/1.1
// without a Host or with several (400, close); a Host that is not one of the
// policy's (421, close); an Origin that does not name one of them, "null"
// included, or "Sec-Fetch-Site: cross-site" or "same-site" (403).
Refusal Vet(const RequestHead &head, const HostPolicy &policy);

// True for a Host value (name and optional port) the policy accepts.
bool HostAccepted(std::string_view host, const HostPolicy &policy);
// True for an Origin value (scheme://name[:port]) the policy accepts.
bool OriginAccepted(std::string_view origin, const HostPolicy &policy);

// Decodes "%XX" escapes (and "+" as a blank); false for a broken escape.
bool PercentDecode(std::string_view text, std::string &out);
// One path segment escaped as the window escapes it: letters, digits and
// ! $ ' ( ) * - . @ _ stay, a blank becomes "+", every other byte "%XX".
std::string EscapeSegment(std::string_view utf8);

} // namespace service
