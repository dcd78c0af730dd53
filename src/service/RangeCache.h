#pragma once

// Password look-ups through range answers of the network service: only the
// first five hex digits of a digest leave the machine, with "Add-Padding:
// true". Answers are kept for the cache time, at most a fixed number of
// ranges (least recently used go first), and a range that is being fetched
// is fetched once for every request that waits for it.

#include "UpstreamPort.h"
#include "hashindex/HashIndex.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace service {

// The outcome of one password look-up through a range of the network service.
struct RangeLookup {
    enum class Outcome { Found, NotFound, TimedOut, Failed, Refused, Garbage, Busy };
    Outcome outcome = Outcome::Failed;
    std::uint64_t count = 0;
    bool fromCache = false;
    long status = 0;        // Refused: the network service's status code
    std::string retryAfter; // Refused: its Retry-After
};

// Thread-safe. A look-up of a cached range costs a lock, a hash look-up and
// a binary search; one that is not cached costs a GET. Nothing throws but
// bad_alloc.
class RangeCache {
public:
    struct Settings {
        std::string base; // "https://…/range/"
        std::chrono::seconds cacheTime{3600};
        std::size_t maxRanges = 512;
    };
    using Done = std::function<void(RangeLookup)>;

    RangeCache(Settings settings, UpstreamPort &upstream);

    // Calls `done` once: at once for a cached range, else from the
    // upstream's completion (on its thread).
    void Lookup(const hashindex::Hash &digest, Done done);

    // What /health shows: when the last fetch ended, and whether it answered.
    struct Health {
        bool tried = false;
        bool answered = false;
    };
    Health LastFetch() const;

private:
    using Entries = std::vector<hashindex::Entry>;
    struct Cached {
        std::shared_ptr<const Entries> entries;
        std::chrono::steady_clock::time_point expires;
        std::list<std::uint32_t>::iterator use;
    };
    struct Waiter {
        hashindex::Hash digest;
        Done done;
    };

    void Fetched(std::uint32_t prefix, UpstreamAnswer answer);
    static RangeLookup Find(const Entries &entries, const hashindex::Hash &digest);

    Settings FSettings;
    UpstreamPort &FUpstream;
    mutable std::mutex FLock;
    std::unordered_map<std::uint32_t, Cached> FCached;
    std::list<std::uint32_t> FUse; // most recent first
    std::unordered_map<std::uint32_t, std::vector<Waiter>> FPending;
    Health FLast;
};

} // namespace service
