// Writes a made-up password-manager export for timing `lekmora-index audit`:
// a Bitwarden CSV of ENTRIES logins with invented titles, addresses, user
// names and passwords. About 30 % of the entries have a password meant to be
// in the list: their SHA-1 digests go to FOUND as "HASH:COUNT" lines,
// upper-case hex, LF, sorted by hash, as genlist writes them, so the run
// script can merge them into genlist's output. About one entry in ten reuses
// an earlier entry's password, as real exports do. PASSWORDS gets the same
// passwords one a line, in entry order, for `check --batch` as the baseline.
// Deterministic for a given count and seed.
//
//   genexport ENTRIES SEED EXPORT PASSWORDS FOUND
//
// Prints one line of key=value pairs: entries, found_entries (entries whose
// password is in FOUND) and found_passwords (lines of FOUND).
#include "Digest.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

// The same generator as genlist's: the same numbers on every machine.
class Random {
public:
    explicit Random(std::uint64_t seed)
        : FState(seed * 0x9e3779b97f4a7c15ull + 0x632be59bd9b4e019ull) {}
    std::uint64_t Next() {
        std::uint64_t z = (FState += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Uniform in (0, 1].
    double Unit() { return double((Next() >> 11) + 1) * 0x1.0p-53; }
    std::size_t Below(std::size_t n) { return std::size_t(Next() % n); }
    template <std::size_t N> std::string_view Pick(const std::string_view (&words)[N]) {
        return words[Below(N)];
    }

private:
    std::uint64_t FState;
};

constexpr std::string_view Sites[] = {
    "Bergwerk",  "Fjordpost",   "Kranichbank", "Lindenmarkt", "Moorfunk",    "Nordlicht",
    "Quellhaus", "Rabenforum",  "Salzwiese",   "Tannenmail",  "Ufersport",   "Wolkenbox",
    "Zinnober",  "Ahornreisen", "Birkenkasse", "Dünenkino",   "Eichenpost",  "Felsennetz",
    "Gletscher", "Heidewerk",   "Inselbank",   "Kiesel",      "Lerchenshop", "Mühlrad"};
constexpr std::string_view Kinds[] = {"", "", "", " Konto", " Arbeit", " Privat", " Verein"};
constexpr std::string_view Tlds[] = {"de", "de", "com", "net", "org", "example", "at", "ch"};
constexpr std::string_view Paths[] = {"", "", "/login", "/konto/anmelden", "/signin", "/mein"};
constexpr std::string_view FirstNames[] = {"anna",  "ben",   "clara", "david", "elif", "frieda",
                                           "georg", "hanna", "ilias", "jonas", "kim",  "lena",
                                           "malte", "nora",  "oskar", "paula", "ravi", "sina"};
constexpr std::string_view LastNames[] = {"berg",  "falk",  "hahn",   "kranz", "lorenz",
                                          "meier", "nowak", "ostrow", "roth",  "sommer",
                                          "thiel", "vogt",  "winter", "yilmaz"};
constexpr std::string_view MailHosts[] = {"mail.example", "post.example", "netz.example"};
constexpr std::string_view Words[] = {
    "Sommer", "Winter", "Fenster", "Koralle", "Drache",  "Mond",   "Sonne", "Tiger",
    "Hafen",  "Garten", "Bärchen", "Schatz",  "Fußball", "Katze",  "Pferd", "Blume",
    "Kaffee", "Nebel",  "Wüste",   "Polar",   "Anker",   "Kompass"};
constexpr std::string_view Folders[] = {"", "", "Arbeit", "Privat", "Finanzen", "Spiele"};
constexpr std::string_view Notes[] = {"",
                                      "",
                                      "",
                                      "Sicherheitsfrage: Name des ersten Haustiers",
                                      "Kundennummer steht im Vertrag, Seite 2",
                                      "PIN beim \"Kundenservice\" hinterlegt",
                                      "Zwei Konten:\nprivat und Verein"};

// The shapes people and generators give passwords. A generated one draws
// from letters, digits and symbols with the CSV's comma and quote among them.
std::string MakePassword(Random &random) {
    static constexpr char Generated[] =
        "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789!#$%&*+-.,:;=?@\"_~";
    std::string password;
    switch (random.Below(4)) {
    case 0: { // a word with a year or a number and maybe a symbol
        password = random.Pick(Words);
        password += std::to_string(random.Below(2) ? 1960 + random.Below(65) : random.Below(1000));
        if (random.Below(2))
            password += "!?.#"[random.Below(4)];
        break;
    }
    case 1: { // a passphrase
        const std::size_t words = 3 + random.Below(3);
        for (std::size_t i = 0; i < words; ++i) {
            std::string word(random.Pick(Words));
            if (word[0] >= 'A' && word[0] <= 'Z' && random.Below(2))
                word[0] = char(word[0] - 'A' + 'a');
            password += (i == 0 ? "" : "-") + word;
        }
        break;
    }
    default: { // from a generator, 12 to 24 characters
        const std::size_t length = 12 + random.Below(13);
        for (std::size_t i = 0; i < length; ++i)
            password += Generated[random.Below(sizeof Generated - 1)];
        break;
    }
    }
    return password;
}

// RFC 4180: quoted when it holds a comma, a quote or a line break.
void AppendField(std::string &out, std::string_view field) {
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += field;
        return;
    }
    out += '"';
    for (const char c : field) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

// P(count >= k) = k^-1.1, as genlist's counts.
std::uint64_t Count(Random &random) {
    const double v = std::pow(random.Unit(), -1.0 / 1.1);
    return v >= 1e12 ? std::uint64_t(1e12) : std::uint64_t(v);
}

bool WriteFile(const char *path, const std::string &text) {
    std::FILE *file = std::fopen(path, "wb");
    if (file == nullptr)
        return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && written;
}

struct Found {
    hashindex::Hash hash;
    std::uint64_t count;
};

} // namespace

int main(int argc, char *argv[]) {
    std::uint64_t entries = 0, seed = 0;
    const auto number = [](std::string_view arg, std::uint64_t &value) {
        const auto [end, error] = std::from_chars(arg.data(), arg.data() + arg.size(), value);
        return error == std::errc() && end == arg.data() + arg.size();
    };
    if (argc != 6 || !number(argv[1], entries) || !number(argv[2], seed) || entries == 0) {
        std::fprintf(stderr, "Aufruf: genexport EINTRÄGE STARTWERT EXPORT PASSWÖRTER GEFUNDENE\n");
        return 2;
    }

    Random random(seed);
    std::string csv = "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,"
                      "login_password,login_totp\n";
    std::string lines;
    std::vector<std::string> passwords; // each distinct password once
    std::vector<bool> listed;           // per distinct password: in FOUND
    std::unordered_set<std::string> seen;
    std::vector<Found> found;
    std::uint64_t foundEntries = 0;
    for (std::uint64_t i = 0; i < entries; ++i) {
        std::size_t which = 0;
        if (!passwords.empty() && random.Below(10) == 0) {
            which = random.Below(passwords.size());
        } else {
            std::string password = MakePassword(random);
            // Bounded: after 100 repeats the entry's number makes it new.
            for (int tries = 0; seen.count(password) != 0 && tries < 100; ++tries)
                password = MakePassword(random);
            if (seen.count(password) != 0)
                password += "#" + std::to_string(i);
            seen.insert(password);
            which = passwords.size();
            passwords.push_back(password);
            listed.push_back(random.Unit() <= 0.3);
            if (listed.back())
                found.push_back({hashindex::Sha1Of(password), Count(random)});
        }
        foundEntries += listed[which] ? 1 : 0;
        const std::string &password = passwords[which];
        lines += password;
        lines += '\n';

        const std::string site(random.Pick(Sites));
        std::string host;
        for (const char c : site) // ASCII letters lower-cased, umlauts kept (an IDN address)
            host += c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
        const std::string title = site + std::string(random.Pick(Kinds));
        const std::string address = "https://" + std::string(random.Below(3) ? "www." : "") + host +
                                    "." + std::string(random.Pick(Tlds)) +
                                    std::string(random.Pick(Paths));
        std::string user =
            std::string(random.Pick(FirstNames)) + "." + std::string(random.Pick(LastNames));
        if (random.Below(3))
            user += "@" + std::string(random.Pick(MailHosts));
        else
            user += std::to_string(random.Below(100));

        AppendField(csv, random.Pick(Folders));
        csv += random.Below(8) == 0 ? ",1,login," : ",,login,";
        AppendField(csv, title);
        csv += ',';
        AppendField(csv, random.Pick(Notes));
        csv += ",,0,";
        AppendField(csv, address);
        csv += ',';
        AppendField(csv, user);
        csv += ',';
        AppendField(csv, password);
        csv += ",\n";
    }

    std::sort(found.begin(), found.end(), [](const Found &a, const Found &b) {
        return std::memcmp(a.hash.data(), b.hash.data(), a.hash.size()) < 0;
    });
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string digests;
    for (const Found &item : found) {
        for (const std::uint8_t byte : item.hash) {
            digests += Digits[byte >> 4];
            digests += Digits[byte & 0xf];
        }
        digests += ':' + std::to_string(item.count) + '\n';
    }

    if (!WriteFile(argv[3], csv) || !WriteFile(argv[4], lines) || !WriteFile(argv[5], digests)) {
        std::fprintf(stderr, "genexport: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("entries=%llu found_entries=%llu found_passwords=%zu\n",
                static_cast<unsigned long long>(entries),
                static_cast<unsigned long long>(foundEntries), found.size());
    return 0;
}
