#include "Connections.h"

#include "Session.h"

#include <sys/resource.h>

#include <algorithm>
#include <string>

namespace service {

Capacity CapacityFor(std::size_t transfers) {
    rlimit limit{};
    std::size_t files = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
        files =
            limit.rlim_cur == RLIM_INFINITY ? std::size_t(1) << 20 : std::size_t(limit.rlim_cur);
    Capacity capacity;
    capacity.files = files;
    capacity.transfers = std::max<std::size_t>(1, std::min(transfers, files / 8));
    const std::size_t reserve = 3 * capacity.transfers + 64;
    capacity.connections = files > reserve + 16 ? files - reserve : 16;
    return capacity;
}

bool Connections::Admit() {
    {
        const std::lock_guard<std::mutex> hold(FLock);
        if (FSessions.size() < FCap)
            return true;
        if (!FCapReached) { // logged once
            FCapReached = true;
            FLog.Note("Höchstgrenze von " + std::to_string(FCap) +
                      " Verbindungen erreicht: die am längsten ruhenden werden für neue "
                      "geschlossen.");
        }
    }
    return ShedIdle();
}

bool Connections::ShedIdle() {
    // Declared before the lock: if this turns out to be the session's last
    // reference (its Shed ran and ended on another thread meanwhile), its
    // destructor, which takes the lock in Unregister, runs after unlocking.
    std::shared_ptr<Session> oldest;
    {
        const std::lock_guard<std::mutex> hold(FLock);
        for (auto at = FIdle.begin(); at != FIdle.end(); ++at) {
            const auto found = FSessions.find(*at);
            // One that is ending now leaves the list in its Unregister (which
            // waits for the lock held here, so it is still there to look at).
            oldest = found != FSessions.end() ? found->second.lock() : nullptr;
            if (oldest) {
                FIdle.erase(at);
                oldest->RegistryPlace().listed = false;
                break;
            }
        }
    }
    if (!oldest)
        return false;
    oldest->Shed();
    return true;
}

void Connections::Register(Session *session, const std::shared_ptr<Session> &shared) {
    const std::lock_guard<std::mutex> hold(FLock);
    FSessions.emplace(session, shared);
}

void Connections::Unregister(Session *session, Place &place) {
    const std::lock_guard<std::mutex> hold(FLock);
    if (place.listed) {
        FIdle.erase(place.idle);
        place.listed = false;
    }
    if (FSessions.erase(session) > 0 && FSessions.empty())
        FNone.notify_all();
}

void Connections::ListIdle(Session *session, Place &place, bool waiting) {
    const std::lock_guard<std::mutex> hold(FLock);
    if (waiting && !place.listed) {
        place.idle = FIdle.insert(FIdle.end(), session);
        place.listed = true;
    } else if (!waiting && place.listed) {
        FIdle.erase(place.idle);
        place.listed = false;
    }
}

std::vector<std::shared_ptr<Session>> Connections::Open() const {
    std::vector<std::shared_ptr<Session>> open;
    const std::lock_guard<std::mutex> hold(FLock);
    for (const auto &[session, weak] : FSessions)
        if (auto shared = weak.lock())
            open.push_back(std::move(shared));
    return open;
}

void Connections::WaitUntilNone(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(FLock);
    FNone.wait_for(hold, limit, [this] { return FSessions.empty(); });
}

} // namespace service
