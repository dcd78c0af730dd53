#include "ServiceConfig.h"

#include "hashindex/IndexPath.h"

#include <CLI/CLI.hpp>

#include <sys/stat.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

namespace service {

namespace {

std::string Trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

bool IsOff(const std::string &value) {
    return value.empty() || value == "off" || value == "aus" || value == "none";
}

template <typename Number>
Number ParseNumber(const std::string &key, const std::string &value, Number least, Number most) {
    Number number{};
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (error != std::errc() || end != value.data() + value.size() || number < least ||
        number > most)
        throw ConfigError("Ungültiger Wert für " + key + ": \"" + value + "\" (erlaubt: " +
                          std::to_string(least) + " bis " + std::to_string(most) + ")");
    return number;
}

// Seconds with an optional fraction, e.g. "10" or "0.5".
std::chrono::milliseconds ParseSeconds(const std::string &key, const std::string &value) {
    double seconds = 0;
    try {
        std::size_t used = 0;
        seconds = std::stod(value, &used);
        if (used != value.size())
            throw std::invalid_argument(value);
    } catch (const std::exception &) {
        throw ConfigError("Ungültige Zeitangabe für " + key + ": \"" + value + "\" (Sekunden)");
    }
    if (!(seconds >= 0.05 && seconds <= 600))
        throw ConfigError("Zeitangabe für " + key + " außerhalb von 0,05 bis 600 Sekunden");
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// "name", "name:port", "[v6]" or "[v6]:port": letters, digits, dots and
// hyphens in a name, a port of 1 to 65535. Returned in lower case.
std::string HostEntry(const std::string &key, std::string entry) {
    for (char &c : entry)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    const ConfigError bad("Ungültiger Eintrag für " + key + ": \"" + entry +
                          "\" (erwartet: Name oder Name:Port)");
    std::string_view name = entry;
    std::string_view rest;
    if (name.starts_with('[')) {
        const std::size_t close = name.find(']');
        if (close == std::string_view::npos || close < 3)
            throw bad;
        rest = name.substr(close + 1);
        name = name.substr(1, close - 1);
        for (const char c : name)
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
                throw bad;
    } else {
        const std::size_t colon = name.find(':');
        if (colon != std::string_view::npos) {
            rest = name.substr(colon);
            name = name.substr(0, colon);
        }
        if (name.empty() || name.size() > 253)
            throw bad;
        for (const char c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-')
                throw bad;
    }
    if (!rest.empty()) {
        const std::string_view port = rest.substr(1);
        std::uint32_t number = 0;
        const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
        if (rest.front() != ':' || error != std::errc() || end != port.data() + port.size() ||
            number < 1 || number > 65535)
            throw bad;
    }
    return entry;
}

std::string Url(const std::string &key, const std::string &value) {
    if (!value.starts_with("http://") && !value.starts_with("https://"))
        throw ConfigError("Die Adresse für " + key + " muss mit http:// oder https:// beginnen.");
    return value.ends_with('/') ? value : value + '/';
}

} // namespace

void ApplySetting(const std::string &key, const std::string &value, ServiceConfig &config) {
    if (key == "listen-address") {
        if (value.empty())
            throw ConfigError("listen-address darf nicht leer sein.");
        config.listenAddress = value;
    } else if (key == "port") {
        config.port = ParseNumber<std::uint16_t>(key, value, 0, 65535);
    } else if (key == "threads") {
        config.threads = ParseNumber<int>(key, value, 1, 64);
    } else if (key == "index") {
        config.sha1Index = IsOff(value) ? std::filesystem::path() : std::filesystem::path(value);
    } else if (key == "ntlm-index") {
        config.ntlmIndex = IsOff(value) ? std::filesystem::path() : std::filesystem::path(value);
    } else if (key == "range-upstream") {
        config.rangeUpstream = IsOff(value) ? std::string() : Url(key, value);
    } else if (key == "account-upstream") {
        config.accountUpstream = Url(key, value);
    } else if (key == "api-key-file") {
        config.apiKeyFile = value;
    } else if (key == "cache-time") {
        config.cacheTime = std::chrono::seconds(ParseNumber<long>(key, value, 0, 7 * 86400));
    } else if (key == "catalogue-refresh") {
        config.catalogueRefresh =
            IsOff(value) ? std::chrono::seconds(0)
                         : std::chrono::seconds(ParseNumber<long>(key, value, 60, 30 * 86400));
    } else if (key == "cache-ranges") {
        config.cacheRanges = ParseNumber<std::size_t>(key, value, 0, 1u << 20);
    } else if (key == "upstream-timeout") {
        config.upstreamTimeout = ParseSeconds(key, value);
    } else if (key == "ca-file") {
        config.caFile = value;
    } else if (key == "allowed-hosts") {
        config.allowedHosts.clear();
        if (IsOff(value))
            return;
        std::string entry;
        std::istringstream words(value);
        while (std::getline(words, entry, ',')) {
            std::istringstream blanks(entry);
            for (std::string word; blanks >> word;)
                config.allowedHosts.push_back(HostEntry(key, word));
        }
    } else if (key == "access-log") {
        if (value == "an" || value == "on")
            config.accessLogEvery = 1;
        else if (IsOff(value))
            config.accessLogEvery = 0;
        else
            try {
                config.accessLogEvery = ParseNumber<std::uint32_t>(key, value, 0, 1000000);
            } catch (const ConfigError &) {
                throw ConfigError("Ungültiger Wert für access-log: \"" + value +
                                  "\" (erlaubt: an, aus oder eine Zahl n für jede n-te Anfrage)");
            }
    } else if (key == "index-interval") {
        config.indexInterval = ParseSeconds(key, value);
    } else if (key == "idle-timeout") {
        config.idleTimeout = std::chrono::seconds(ParseNumber<long>(key, value, 1, 3600));
    } else {
        throw ConfigError("Unbekannte Einstellung: " + key);
    }
}

void LoadConfigFile(const std::filesystem::path &file, ServiceConfig &config) {
    std::ifstream in(file);
    if (!in)
        throw ConfigError("Die Konfigurationsdatei " + file.string() + " lässt sich nicht lesen.");
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string text = Trim(line);
        if (text.empty() || text.front() == '#')
            continue;
        const std::size_t equals = text.find('=');
        const std::string where = file.string() + ", Zeile " + std::to_string(number) + ": ";
        if (equals == std::string::npos)
            throw ConfigError(where + "erwartet wird \"Schlüssel = Wert\".");
        try {
            ApplySetting(Trim(text.substr(0, equals)), Trim(text.substr(equals + 1)), config);
        } catch (const ConfigError &error) {
            throw ConfigError(where + error.what());
        }
    }
}

std::string ReadApiKey(const std::filesystem::path &file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0)
        throw ConfigError("Die Schlüsseldatei " + file.string() + " fehlt.");
    if (!S_ISREG(status.st_mode))
        throw ConfigError("Die Schlüsseldatei " + file.string() + " ist keine gewöhnliche Datei.");
    // A credential that systemd hands over (LoadCredential=) may carry an
    // ACL that shows as group bits; only the service's user can read it.
    const char *credentials = std::getenv("CREDENTIALS_DIRECTORY");
    std::error_code ignored;
    const bool credential = credentials && *credentials &&
                            std::filesystem::weakly_canonical(file, ignored).parent_path() ==
                                std::filesystem::weakly_canonical(credentials, ignored);
    if (!credential && (status.st_mode & (S_IRWXG | S_IRWXO)))
        throw ConfigError("Die Schlüsseldatei " + file.string() +
                          " ist auch für andere Benutzer lesbar. Nur ihr Besitzer darf sie lesen: "
                          "chmod 600 " +
                          file.string());
    std::ifstream in(file);
    std::string key;
    if (!in || !std::getline(in, key))
        throw ConfigError("Die Schlüsseldatei " + file.string() + " lässt sich nicht lesen.");
    key = Trim(key);
    if (key.empty())
        throw ConfigError("Die Schlüsseldatei " + file.string() + " ist leer.");
    for (const char c : key)
        if (c < 0x21 || c > 0x7E)
            throw ConfigError("Der Schlüssel in " + file.string() +
                              " enthält unzulässige Zeichen.");
    return key;
}

CommandLine ParseCommandLine(int argc, char **argv) {
    CLI::App app("Lokaler Prüfdienst von Brenvik Lekmora: beantwortet Passwort- und "
                 "E-Mail-Prüfungen des Fensters auf 127.0.0.1, aus einem Offline-Index "
                 "oder über den Dienst im Netz.",
                 "lekmora-service");
    app.option_defaults()->group("Optionen");
    app.set_help_flag("-h,--help", "Diese Hilfe zeigen und beenden");
    app.get_formatter()->label("OPTIONS", "OPTIONEN");
    app.get_formatter()->label("Usage", "Aufruf");
    app.get_formatter()->label("REQUIRED", "NÖTIG");
    app.get_formatter()->column_width(34);
    app.footer(
        "Ohne --config liest der Dienst " + std::string(SystemConfigFile) +
        ", wenn es sie gibt.\n"
        "Die Datei enthält Zeilen \"Schlüssel = Wert\" mit denselben Namen wie die Optionen\n"
        "(ohne \"--\"); Optionen auf der Befehlszeile gehen vor.\n\n"
        "Ohne --index sucht der Dienst den Index unter\n"
        "  $XDG_DATA_HOME/brenvik-lekmora/pwned-sha1.idx (ohne absolutes XDG_DATA_HOME:\n"
        "  ~/.local/share/...),\n"
        "den NTLM-Index daneben als pwned-ntlm.idx; \"aus\" schaltet ihn ab.\n"
        "Eine ersetzte Indexdatei wird binnen index-interval (Vorgabe 1 s) übernommen.\n\n"
        "Passwörter: erst der Index (keine Anfrage verlässt den Rechner), sonst Bereichsabfragen\n"
        "mit fünf Hexziffern beim Dienst im Netz (mit Add-Padding), zwischengespeichert.\n"
        "Ein Wert aus genau 40 Hexziffern gilt als SHA-1-Hashwert, nicht als Passwort.\n\n"
        "Endpunkte: GET /api/v2/pwnedpassword/<Wert>, /api/v2/breachedaccount/<Adresse>,\n"
        "/range/<5 Hexziffern>[?mode=ntlm], /api/v3/breaches, /api/v3/breach/<Name>, /health.\n"
        "Den Breach-Katalog (breaches.json neben dem Index) holt der Dienst ohne Schlüssel\n"
        "von account-upstream und erneuert ihn nach catalogue-refresh Sekunden.\n"
        "Beantwortet werden nur Anfragen an die Namen dieses Rechners (localhost, 127.x.x.x,\n"
        "[::1]) mit dem Port des Dienstes und an die Namen in allowed-hosts (sonst 421), und\n"
        "keine aus fremden Webseiten (Origin, Sec-Fetch-Site: cross-site; 403).\n"
        "SIGTERM oder SIGINT: laufende Anfragen werden beendet, dann endet der Dienst mit 0.");

    std::map<std::string, std::string> given;
    const auto add = [&](const std::string &names, const std::string &key,
                         const std::string &text) {
        app.add_option_function<std::string>(
               names, [&given, key](const std::string &value) { given[key] = value; }, text)
            ->type_name("WERT");
    };
    std::string configFile;
    app.add_option("-c,--config", configFile, "Konfigurationsdatei (Schlüssel = Wert)")
        ->type_name("DATEI");
    add("--listen-address", "listen-address",
        "Adresse, auf der der Dienst lauscht (Vorgabe 127.0.0.1)");
    add("-p,--port", "port", "Port (Vorgabe 47633)");
    add("--threads", "threads", "Threads für Verbindungen (Vorgabe 2)");
    add("--index", "index", "SHA-1-Index des Index-Werkzeugs, oder \"aus\"");
    add("--ntlm-index", "ntlm-index", "NTLM-Index für /range/...?mode=ntlm, oder \"aus\"");
    add("--range-upstream", "range-upstream",
        "Bereichsabfragen im Netz, oder \"aus\" (Vorgabe https://api.pwnedpasswords.com/range/)");
    add("--account-upstream", "account-upstream",
        "Basisadresse der API v3 für E-Mail-Prüfungen (Vorgabe "
        "https://haveibeenpwned.com/api/v3/)");
    add("--api-key-file", "api-key-file",
        "Datei mit dem API-Schlüssel für E-Mail-Prüfungen (nur für ihren Besitzer lesbar)");
    add("--cache-time", "cache-time", "Sekunden, die Antworten aus dem Netz gelten (Vorgabe 3600)");
    add("--cache-ranges", "cache-ranges", "höchstens so viele Bereiche im Speicher (Vorgabe 512)");
    add("--upstream-timeout", "upstream-timeout",
        "Sekunden, die eine Anfrage ins Netz höchstens dauert (Vorgabe 10)");
    add("--ca-file", "ca-file", "vertrauenswürdige Zertifikate für HTTPS ins Netz");
    add("--catalogue-refresh", "catalogue-refresh",
        "Sekunden, bis der Breach-Katalog erneut abgerufen wird, oder \"aus\" (Vorgabe 86400)");
    add("--index-interval", "index-interval",
        "Sekunden zwischen zwei Blicken auf die Indexdateien (Vorgabe 1)");
    add("--idle-timeout", "idle-timeout", "Sekunden, die eine ruhende Verbindung offen bleibt");
    add("--allowed-hosts", "allowed-hosts",
        "weitere Rechnernamen (Host) für Anfragen, z. B. hinter einem Proxy: Name[:Port], durch "
        "Komma oder Leerzeichen getrennt");
    add("--access-log", "access-log",
        "Zeile je Anfrage im Protokoll: an, aus oder n (jede n-te Anfrage; Vorgabe an)");

    CommandLine result;
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        result.exit = true;
        result.message = app.help();
        return result;
    } catch (const CLI::ParseError &error) {
        result.exit = true;
        result.exitCode = 2;
        result.message = std::string("Fehler in der Befehlszeile: ") + error.what() +
                         "\nHilfe: lekmora-service --help\n";
        return result;
    }

    try {
        ServiceConfig &config = result.config;
        config.sha1Index = hashindex::DefaultIndexPath(hashindex::HashKind::Sha1);
        config.ntlmIndex = hashindex::DefaultIndexPath(hashindex::HashKind::Ntlm);
        if (!configFile.empty())
            LoadConfigFile(configFile, config);
        else if (std::filesystem::exists(SystemConfigFile))
            LoadConfigFile(SystemConfigFile, config);
        for (const auto &[key, value] : given)
            ApplySetting(key, value, config);
        if (!config.apiKeyFile.empty())
            config.apiKey = ReadApiKey(config.apiKeyFile);
    } catch (const ConfigError &error) {
        result.exit = true;
        result.exitCode = 2;
        result.message = std::string(error.what()) + '\n';
    }
    return result;
}

} // namespace service
