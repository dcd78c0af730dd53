#pragma once

// The service's settings: built-in values, then the configuration file
// ("key = value" lines), then the command line. docs/service.md lists them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace service {

// A setting the service cannot start with; the text is German and names the
// file and line where there is one.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The settings the service runs with; a plain value.
struct ServiceConfig {
    std::string listenAddress = "127.0.0.1";
    std::uint16_t port = 47633;
    int threads = 2;
    // Empty: none. A file that is missing is waited for.
    std::filesystem::path sha1Index;
    std::filesystem::path ntlmIndex;
    // Empty: range look-ups over the network are off.
    std::string rangeUpstream = "https://api.pwnedpasswords.com/range/";
    std::string accountUpstream = "https://haveibeenpwned.com/api/v3/";
    std::filesystem::path apiKeyFile;
    // Read from apiKeyFile; never logged or shown.
    std::string apiKey;
    std::chrono::seconds cacheTime{3600};
    std::size_t cacheRanges = 512;
    std::chrono::milliseconds upstreamTimeout{10000};
    std::string caFile; // trusted certificates for upstream TLS; empty: the system's
    // A connection that has sent nothing of its next request is closed
    // after the idle time; one whose request has begun but not fully
    // arrived gets 408 after the request time.
    std::chrono::seconds idleTimeout{30};
    std::chrono::milliseconds requestTimeout{10000}; // not a key: tests shorten it
    // Host names besides this machine's loopback names that requests may
    // be addressed to, as "name" (any port) or "name:port", lower case.
    std::vector<std::string> allowedHosts;
    // How often the index files are looked at besides what their folder
    // reports: a replaced file is taken up within this time.
    std::chrono::milliseconds indexInterval{1000};
    // The access log takes every n-th request; 0: none.
    std::uint32_t accessLogEvery = 1;
    // How long a fetched breach catalogue counts as fresh; zero: never
    // fetched (a stored one still serves).
    std::chrono::seconds catalogueRefresh{86400};
    // Transfers to the network at once (each may hold a descriptor).
    std::size_t upstreamTransfers = 256; // not a key: tests lower it
};

// The configuration file the package ships, read when no --config is given
// and it exists.
constexpr const char *SystemConfigFile = "/etc/brenvik-lekmora/lekmora-service.conf";

// Applies the lines of a configuration file to `config`. Throws ConfigError
// for an unreadable file, an unknown key or a bad value.
void LoadConfigFile(const std::filesystem::path &file, ServiceConfig &config);
// Applies one setting by its key, as in the file.
void ApplySetting(const std::string &key, const std::string &value, ServiceConfig &config);

// The key in the file: the first line, trimmed. Throws ConfigError when the
// file can be read by group or others (except a systemd credential in
// $CREDENTIALS_DIRECTORY), is not a plain file, is empty or holds
// characters a header cannot carry. The message never contains the key.
std::string ReadApiKey(const std::filesystem::path &file);

// What main runs with: the settings, or the text to print and the exit code
// (help, a bad option, a bad file).
struct CommandLine {
    ServiceConfig config;
    bool exit = false;
    int exitCode = 0;
    std::string message;
};
CommandLine ParseCommandLine(int argc, char **argv);

} // namespace service
