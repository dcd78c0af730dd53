#pragma once

// Failures while answering (a damaged bucket, no memory) go into the log once
// per distinct text for the indexes loaded, at most 32 texts, so that a
// damaged index read by every request does not flood the log.

#include "IndexSlot.h"
#include "RequestLog.h"

#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace service {

// Thread-safe. Note() takes a lock and looks the text up: meant for the rare
// failed request, not for every one.
class FailureNotes {
public:
    FailureNotes(const IndexSlot &sha1, const IndexSlot &ntlm, RequestLog &log)
        : FSha1(sha1)
        , FNtlm(ntlm)
        , FLog(log) {}

    // Logs the text unless it was logged for the indexes loaded now.
    void Note(const std::string &text);

private:
    static constexpr std::size_t Noted = 32;
    const IndexSlot &FSha1;
    const IndexSlot &FNtlm;
    RequestLog &FLog;
    std::mutex FLock;
    std::set<std::string> FTexts;                    // under FLock
    std::pair<const void *, const void *> FLoaded{}; // under FLock: the indexes of FTexts
};

} // namespace service
