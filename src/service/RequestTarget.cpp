#include "RequestTarget.h"

#include "hashindex/Digest.h"
#include "hashindex/Hex.h"

#include <openssl/crypto.h>

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <optional>

namespace service {

namespace {

constexpr std::string_view PasswordPath = "/api/v2/pwnedpassword/";
constexpr std::string_view AccountPath = "/api/v2/breachedaccount/";
constexpr std::string_view RangePath = "/range/";
constexpr std::string_view BreachPath = "/api/v3/breach/";
constexpr std::size_t MaxBreachNameBytes = 256;
constexpr std::size_t MaxAddressBytes = 512;

bool AllHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return hashindex::hex::Value(c) != hashindex::hex::NotHex; });
}

Target Bad(std::string problem) {
    Target target;
    target.endpoint = Endpoint::Bad;
    target.problem = std::move(problem);
    return target;
}

// The decoded value of the one path segment after `path`, or a Bad target.
bool DecodeSegment(std::string_view segment, std::string &value, Target &bad) {
    if (segment.empty()) {
        bad = Bad("Der zu prüfende Wert fehlt in der Adresse.");
        return false;
    }
    if (segment.find('/') != std::string_view::npos) {
        bad = Bad("Der zu prüfende Wert muss als ein Pfadabschnitt maskiert sein.");
        return false;
    }
    if (!PercentDecode(segment, value)) {
        bad = Bad("Die Adresse enthält eine ungültige %-Maskierung.");
        return false;
    }
    if (value.find('\0') != std::string::npos) {
        bad = Bad("Die Adresse enthält ein Nullzeichen.");
        return false;
    }
    if (!hashindex::IsUtf8(value)) {
        bad = Bad("Der zu prüfende Wert ist kein gültiges UTF-8.");
        return false;
    }
    return true;
}

// The value of `name` in a query such as "a=1&mode=ntlm", or nothing.
bool QueryValue(std::string_view query, std::string_view name, std::string_view &value) {
    while (!query.empty()) {
        const std::size_t end = query.find('&');
        const std::string_view pair = query.substr(0, end);
        const std::size_t equals = pair.find('=');
        if (pair.substr(0, equals) == name) {
            value = equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
            return true;
        }
        if (end == std::string_view::npos)
            break;
        query.remove_prefix(end + 1);
    }
    return false;
}

Target PasswordTarget(std::string_view segment) {
    Target target;
    std::string password;
    if (!DecodeSegment(segment, password, target))
        return target;
    target.endpoint = Endpoint::Password;
    if (password.size() == 40 && AllHex(password)) {
        hashindex::ParseHex(password, 40, target.digest);
    } else if (password.size() > 40 && AllHex(password)) {
        target = Bad("Ein SHA-1-Hashwert hat genau 40 Hexadezimalziffern.");
    } else {
        target.digest = hashindex::Sha1Of(password);
    }
    OPENSSL_cleanse(password.data(), password.size());
    return target;
}

bool HasControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

Target AccountTarget(std::string_view segment) {
    Target target;
    std::string address;
    if (!DecodeSegment(segment, address, target))
        return target;
    if (address.size() > MaxAddressBytes)
        return Bad("Die E-Mail-Adresse ist zu lang.");
    if (HasControlCharacter(address))
        return Bad("Die E-Mail-Adresse enthält Steuerzeichen.");
    target.endpoint = Endpoint::Account;
    target.address = std::move(address);
    return target;
}

// A breach's name, as the catalogue lists it.
Target BreachTarget(std::string_view segment) {
    Target target;
    std::string name;
    if (!DecodeSegment(segment, name, target))
        return target;
    if (name.size() > MaxBreachNameBytes)
        return Bad("Der Name des Datenlecks ist zu lang.");
    if (HasControlCharacter(name))
        return Bad("Der Name des Datenlecks enthält Steuerzeichen.");
    target.endpoint = Endpoint::Breach;
    target.breach = std::move(name);
    return target;
}

// Five hex digits in either case, as the network service takes them; the
// prefix is a number from here on, so both cases get the same answer.
Target RangeTarget(std::string_view digits, std::string_view query) {
    Target target;
    if (!hashindex::ParsePrefix(digits, target.prefix))
        return Bad("Ein Bereich wird mit genau fünf Hexadezimalziffern angegeben, "
                   "z. B. /range/21BD1.");
    std::string_view mode;
    if (QueryValue(query, "mode", mode)) {
        if (mode == "ntlm")
            target.kind = hashindex::HashKind::Ntlm;
        else if (mode != "sha1")
            return Bad("Unbekannte Art: mode kennt nur sha1 und ntlm.");
    }
    target.endpoint = Endpoint::Range;
    return target;
}

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z')
            c = char(c + ('a' - 'A'));
    return lower;
}

// A Host or Origin authority split into its name (lower case, IPv6 with its
// brackets) and port (0: none given); nothing when it is malformed.
struct Authority {
    std::string name;
    std::uint16_t port = 0;
};

std::optional<Authority> SplitAuthority(std::string_view text) {
    Authority authority;
    std::string_view name = text;
    std::string_view port;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        name = text.substr(0, close + 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty() && rest.front() != ':')
            return std::nullopt;
        port = rest.empty() ? rest : rest.substr(1);
    } else if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
        name = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (name.empty())
        return std::nullopt;
    for (const char c : name)
        if (static_cast<unsigned char>(c) <= 0x20 || c == '/' || c == '@' || c == '\\' ||
            static_cast<unsigned char>(c) >= 0x7F)
            return std::nullopt;
    if (!port.empty()) {
        std::uint32_t number = 0;
        const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
        if (error != std::errc() || end != port.data() + port.size() || number == 0 ||
            number > 65535)
            return std::nullopt;
        authority.port = std::uint16_t(number);
    }
    authority.name = Lower(name);
    return authority;
}

bool IsLoopbackName(const std::string &name) {
    if (name == "localhost")
        return true;
    if (name.starts_with('[') && name.ends_with(']')) {
        const std::string inner = name.substr(1, name.size() - 2);
        in6_addr address{};
        if (::inet_pton(AF_INET6, inner.c_str(), &address) != 1)
            return false;
        return IN6_IS_ADDR_LOOPBACK(&address) ||
               (IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127);
    }
    in_addr address{};
    return ::inet_pton(AF_INET, name.c_str(), &address) == 1 &&
           (ntohl(address.s_addr) >> 24) == 127;
}

bool Accepted(const Authority &authority, const HostPolicy &policy) {
    if (IsLoopbackName(authority.name) && (authority.port == policy.port || authority.port == 0))
        return true;
    for (const std::string &entry : policy.allowed) {
        const auto allowed = SplitAuthority(entry);
        if (allowed && allowed->name == authority.name &&
            (allowed->port == 0 || allowed->port == authority.port))
            return true;
    }
    return false;
}

} // namespace

bool HostAccepted(std::string_view host, const HostPolicy &policy) {
    // A browser sends a loopback Host without a port only for port 80 of
    // a URL that names a loopback address, which no DNS rebinding can make:
    // taken like the service's own port.
    const auto authority = SplitAuthority(Trimmed(host));
    return authority && Accepted(*authority, policy);
}

bool OriginAccepted(std::string_view origin, const HostPolicy &policy) {
    origin = Trimmed(origin);
    const std::string lower = Lower(origin);
    std::uint16_t defaultPort = 0;
    std::string_view rest;
    if (lower.starts_with("http://")) {
        defaultPort = 80;
        rest = origin.substr(7);
    } else if (lower.starts_with("https://")) {
        defaultPort = 443;
        rest = origin.substr(8);
    } else {
        return false; // "null", file:, extensions and the like
    }
    auto authority = SplitAuthority(rest);
    if (!authority)
        return false;
    if (authority->port == 0)
        authority->port = defaultPort; // never 0: a loopback origin must name our port
    return Accepted(*authority, policy);
}

Refusal Vet(const RequestHead &head, const HostPolicy &policy) {
    if (!head.transferCodings.empty()) {
        // The last coding of the last field must be "chunked"; anything else
        // leaves the body's end unknown, and so the next request's start.
        std::string_view last = head.transferCodings.back();
        if (const std::size_t comma = last.rfind(','); comma != std::string_view::npos)
            last = last.substr(comma + 1);
        if (Lower(Trimmed(last)) != "chunked" || head.contentLength || head.version < 11)
            return {400, "Die Anfrage gibt ihre Länge nicht verlässlich an (Transfer-Encoding).\n",
                    true};
    }
    if (head.version >= 11 && head.hosts.empty())
        return {400, "Der Anfrage fehlt die Kopfzeile Host.\n", true};
    if (head.hosts.size() > 1)
        return {400, "Die Anfrage nennt mehr als einen Host.\n", true};
    if (!head.hosts.empty() && !HostAccepted(head.hosts.front(), policy))
        return {421,
                "Diese Anfrage ist an einen fremden Rechnernamen gerichtet (Host). Der Dienst "
                "beantwortet nur Anfragen an diesen Rechner; hinter einem Proxy: allowed-hosts "
                "setzen.\n",
                true};
    for (const std::string_view origin : head.origins)
        if (!OriginAccepted(origin, policy))
            return {403, "Anfragen aus fremden Webseiten beantwortet der Dienst nicht (Origin).\n"};
    // A page of another program on this machine (another port of 127.0.0.1)
    // is same-site, not same-origin: foreign all the same.
    for (const std::string_view site : head.fetchSites)
        if (const std::string lower = Lower(Trimmed(site));
            lower == "cross-site" || lower == "same-site")
            return {403, "Anfragen aus fremden Webseiten beantwortet der Dienst nicht "
                         "(Sec-Fetch-Site).\n"};
    return {};
}

std::string_view EndpointName(Endpoint endpoint) {
    switch (endpoint) {
    case Endpoint::Password:
        return "password";
    case Endpoint::Account:
        return "account";
    case Endpoint::Range:
        return "range";
    case Endpoint::Health:
        return "health";
    case Endpoint::Breaches:
        return "breaches";
    case Endpoint::Breach:
        return "breach";
    case Endpoint::Bad:
        return "bad";
    case Endpoint::Unknown:
        break;
    }
    return "other";
}

bool PercentDecode(std::string_view text, std::string &out) {
    out.clear();
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c != '%') {
            out += c;
        } else {
            if (i + 2 >= text.size())
                return false;
            const std::uint8_t high = hashindex::hex::Value(text[i + 1]);
            const std::uint8_t low = hashindex::hex::Value(text[i + 2]);
            if (high == hashindex::hex::NotHex || low == hashindex::hex::NotHex)
                return false;
            out += static_cast<char>(high << 4 | low);
            i += 2;
        }
    }
    return true;
}

std::string EscapeSegment(std::string_view utf8) {
    constexpr std::string_view Kept = "!$'()*-.@_";
    std::string escaped;
    escaped.reserve(utf8.size() * 3);
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            Kept.find(c) != std::string_view::npos) {
            escaped += c;
        } else if (c == ' ') {
            escaped += '+';
        } else {
            escaped += '%';
            escaped += hashindex::hex::Pairs[2 * byte];
            escaped += hashindex::hex::Pairs[2 * byte + 1];
        }
    }
    return escaped;
}

Target ParseTarget(std::string_view target) {
    if (target.size() > MaxTargetBytes)
        return Bad("Die Adresse ist zu lang.");
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

    if (path.starts_with(PasswordPath))
        return PasswordTarget(path.substr(PasswordPath.size()));
    if (path.starts_with(AccountPath))
        return AccountTarget(path.substr(AccountPath.size()));
    if (path.starts_with(RangePath))
        return RangeTarget(path.substr(RangePath.size()), query);
    if (path == "/api/v3/breaches") {
        Target breaches;
        breaches.endpoint = Endpoint::Breaches;
        return breaches;
    }
    if (path.starts_with(BreachPath))
        return BreachTarget(path.substr(BreachPath.size()));
    if (path == "/health") {
        Target health;
        health.endpoint = Endpoint::Health;
        std::string_view check;
        health.checkUpstream = QueryValue(query, "check", check) && check == "upstream";
        return health;
    }
    return Target{};
}

} // namespace service
