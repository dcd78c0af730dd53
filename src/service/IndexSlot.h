#pragma once

// An index file that may be replaced on disk while the service runs. The
// watcher looks at the file at most once a second; a new file (another inode,
// size or time) is opened and swapped in, and requests already running keep
// the index they started with.

#include "RequestLog.h"
#include "hashindex/HashIndex.h"

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace service {

class IndexSlot {
public:
    IndexSlot(std::filesystem::path file, hashindex::HashKind kind, RequestLog &log);

    const std::filesystem::path &File() const { return FFile; }
    bool Configured() const { return !FFile.empty(); }
    // The index in use, or null when none could be opened yet.
    std::shared_ptr<const hashindex::Index> Current() const;
    // Opens the file again when it changed on disk since the last look.
    void Refresh();

private:
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t modifiedNs = 0;
        bool operator==(const Identity &) const = default;
    };

    std::filesystem::path FFile;
    hashindex::HashKind FKind;
    RequestLog &FLog;
    mutable std::mutex FLock;
    std::shared_ptr<const hashindex::Index> FIndex; // under FLock
    Identity FSeen;                                 // watcher only
    bool FMissingReported = false;                  // watcher only
};

// Calls Refresh() on every slot once a second on a thread of its own.
class IndexWatcher {
public:
    explicit IndexWatcher(std::vector<IndexSlot *> slots);
    ~IndexWatcher();
    IndexWatcher(const IndexWatcher &) = delete;
    IndexWatcher &operator=(const IndexWatcher &) = delete;

private:
    std::vector<IndexSlot *> FSlots;
    std::mutex FLock;
    std::condition_variable FWake;
    bool FStop = false;
    std::thread FThread;
};

} // namespace service
