#pragma once

// The network service's free list of breaches, kept as one file beside the
// index (replaced by rename, usable offline) and refreshed now and then with
// a conditional GET. Local programs get it from the service; a look-up that
// names a breach the list lacks may ask for one refresh more.

#include "RequestLog.h"
#include "UpstreamPort.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace service {

// One catalogue as taken: the bytes as the network service sent them and
// where each breach's object lies in them, by its name in lower case.
class CatalogueCopy {
public:
    // Nothing unless `bytes` is a JSON array of at least one object, each
    // with a string member "Name": a body that ends early or has another
    // shape is never taken. Of two breaches with one name the first counts.
    static std::optional<CatalogueCopy> Read(std::string bytes);

    const std::string &Bytes() const { return FBytes; }
    std::size_t Count() const { return FCount; }
    // The object of the breach, compared as the network service compares
    // names (ASCII letters in either case); empty when unknown.
    std::string_view Breach(std::string_view name) const;
    // A strong entity tag of the bytes.
    const std::string &Tag() const { return FTag; }

private:
    struct Span {
        std::size_t offset = 0;
        std::size_t size = 0;
    };
    std::string FBytes;
    std::map<std::string, Span, std::less<>> FByName;
    std::size_t FCount = 0;
    std::string FTag;
};

// Owns the file, the copy in memory and a thread that refreshes them. The
// constructor loads the file (a damaged one is left unused); Start begins
// the refreshes. Thread-safe.
class BreachCatalogue {
public:
    struct Settings {
        std::filesystem::path file; // "breaches.json" beside the index
        std::string url;            // {account-upstream}breaches
        // How long a fetched copy counts as fresh; zero: never fetch.
        std::chrono::seconds refresh{86400};
        // Least time between two refreshes asked for by look-ups.
        std::chrono::seconds askedGap{300};
        // Least time before a failed fetch is tried again by itself.
        std::chrono::seconds retryGap{300};
    };
    // What /health shows.
    struct Health {
        std::filesystem::path file;
        bool loaded = false;
        std::size_t count = 0;
        std::optional<std::int64_t> ageSeconds; // since the last 200 or 304
    };

    BreachCatalogue(Settings settings, UpstreamPort &upstream, RequestLog &log);
    // A fetch in flight is left to end on its own.
    ~BreachCatalogue();
    BreachCatalogue(const BreachCatalogue &) = delete;
    BreachCatalogue &operator=(const BreachCatalogue &) = delete;

    // Starts the thread: a fetch at once when the copy is missing or older
    // than the refresh time, then one each time it comes due.
    void Start();
    // The copy held now; null before any was taken.
    std::shared_ptr<const CatalogueCopy> Current() const;
    // For a look-up that met an unknown breach name: one refresh, unless
    // one was tried within askedGap, one is asked for or under way, or
    // fetching is off. Returns at once: true when a refresh was set off.
    bool AskForRefresh();
    Health State() const;
    // Blocks until `count` fetches have ended (answered or not) or the time
    // is up; returns the number ended. For tests and tools that must know.
    std::uint64_t WaitForFetches(std::uint64_t count, std::chrono::milliseconds limit) const;

private:
    struct Validators {
        std::string etag;
        std::string lastModified;
        std::int64_t fetchedUnix = 0;
    };
    struct Pending { // one fetch waiting for its answer
        std::mutex lock;
        std::condition_variable arrived;
        std::optional<UpstreamAnswer> answer;
        bool stop = false;
    };
    void Run();
    void Fetch();
    void Take(UpstreamAnswer answer);
    void Store(const CatalogueCopy &copy, const Validators &validators);
    void StoreValidators(const Validators &validators);
    void Failed(const std::string &reason);

    const Settings FSettings;
    UpstreamPort &FUpstream;
    RequestLog &FLog;
    mutable std::mutex FLock;
    mutable std::condition_variable FChanged;
    std::shared_ptr<const CatalogueCopy> FCopy;       // under FLock
    Validators FValidators;                           // under FLock
    std::chrono::steady_clock::time_point FLastTry{}; // under FLock
    bool FTried = false;                              // under FLock
    bool FAsked = false;                              // under FLock
    bool FInFlight = false;                           // under FLock
    bool FStop = false;                               // under FLock
    std::uint64_t FFetches = 0;                       // under FLock
    std::shared_ptr<Pending> FPending;                // under FLock
    std::string FLastFailure;                         // catalogue thread only
    std::thread FThread;                              // started under FLock
};

// The file of the catalogue for these index paths: beside the SHA-1 index,
// else beside the NTLM one; empty when there is neither.
std::filesystem::path CatalogueFileBeside(const std::filesystem::path &sha1Index,
                                          const std::filesystem::path &ntlmIndex);

} // namespace service
