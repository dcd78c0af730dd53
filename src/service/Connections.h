#pragma once

// The open connections of a server: the cap on how many there are, the idle
// ones listed longest waiting first so that they can be let go for new ones,
// and the wait for all of them to end when the service drains.

#include "RequestLog.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace service {

class Session;

// How many connections the service keeps open: the file limit less room for
// the index files, the transfers to the network (a socket and the name
// resolver's pair each) and the descriptors of the threads and the log.
struct Capacity {
    std::size_t files = 0;
    std::size_t transfers = 0;
    std::size_t connections = 0;
};
// From the soft limit of open files now (one getrlimit).
Capacity CapacityFor(std::size_t transfers);

// Thread-safe; every call takes one lock for a few list and map steps. No
// session's last reference is let go under that lock: its destructor takes
// the lock (Unregister).
class Connections {
public:
    // A session's entry in the idle list; the session keeps it, the
    // registry alone reads and writes it, under its lock.
    struct Place {
        std::list<Session *>::iterator idle;
        bool listed = false;
    };

    Connections(std::size_t cap, RequestLog &log)
        : FCap(cap)
        , FLog(log) {}

    // True when a new connection may be taken: below the cap, or the one
    // idle longest was told to close for it (the first time the cap is
    // reached it is logged).
    bool Admit();
    // Tells the connection idle longest to close; false when none is idle.
    bool ShedIdle();

    void Register(Session *session, const std::shared_ptr<Session> &shared);
    void Unregister(Session *session, Place &place);
    // The session waits for its next request (listed) or stops waiting.
    void ListIdle(Session *session, Place &place, bool waiting);

    // Every session still open.
    std::vector<std::shared_ptr<Session>> Open() const;
    // Waits until none is open, at most `limit`.
    void WaitUntilNone(std::chrono::milliseconds limit);

private:
    const std::size_t FCap;
    RequestLog &FLog;
    mutable std::mutex FLock;
    std::condition_variable FNone;
    std::unordered_map<Session *, std::weak_ptr<Session>> FSessions; // under FLock
    std::list<Session *> FIdle;                                      // under FLock
    bool FCapReached = false;                                        // under FLock
};

} // namespace service
