#pragma once

// An index file that may be replaced on disk while the service runs. The
// watcher looks at the file once an interval (a second in the service), and
// at once when its folder reports a write to it or a file renamed to its
// name (inotify).
//
// A new file (another inode, as lekmora-index writes it: beside the old one,
// then renamed over it) is opened, its checksum over the whole file verified,
// and swapped in; requests already running keep the index they started with.
// A new file that fails is refused with one log line, and the index in use
// stays. The file in use changed in place (copied over, cut short) shows its
// new bytes through the old index's mapping: that index is dropped at once,
// the service answers without it, and the file is taken up again once it has
// stopped changing and verifies whole.

#include "RequestLog.h"
#include "hashindex/HashIndex.h"
#include "sysio/Fd.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace service {

// Current() is thread-safe and costs a lock and a shared_ptr copy; the rest is
// for the watcher's thread. Nothing throws after construction: a file that
// fails is logged and refused.
class IndexSlot {
public:
    // Opens the file when it is there (its buckets are verified as they are
    // used; the whole file only when a later one replaces it).
    IndexSlot(std::filesystem::path file, hashindex::HashKind kind, RequestLog &log);
    IndexSlot(const IndexSlot &) = delete;
    IndexSlot &operator=(const IndexSlot &) = delete;

    const std::filesystem::path &File() const { return FFile; }
    bool Configured() const { return !FFile.empty(); }
    // The index in use, or null when none could be opened yet.
    std::shared_ptr<const hashindex::Index> Current() const;
    // Drops the index when its file was changed in place, then takes up a
    // new file when one is there and verifies whole (reads it once).
    void Refresh();
    // Drops the index when its file was changed in place (one fstat).
    void CheckInPlace();

    // Readable when the file's folder has reported something; -1 when the
    // system cannot report (the watcher then looks once an interval only).
    int EventFd() const { return FEvents.Get(); }
    // Reads what the folder reported and acts on what concerns the file.
    void HandleEvents();

private:
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t modifiedNs = 0;
        bool operator==(const Identity &) const = default;
        bool SameFile(const Identity &other) const {
            return device == other.device && inode == other.inode;
        }
    };
    // A file that was tried and not taken, and whether the log has it.
    struct Refusal {
        Identity file;
        std::string reason;
        bool logged = false;
    };

    void Look(bool verifyWhole);
    void Load(const Identity &seen, bool verifyWhole, bool settled);
    void Refuse(const Identity &seen, std::string reason, bool settled);
    void Drop();

    std::filesystem::path FFile;
    hashindex::HashKind FKind;
    RequestLog &FLog;
    mutable std::mutex FLock;
    std::shared_ptr<const hashindex::Index> FIndex; // under FLock
    // The rest is the watcher's alone (the constructor's before it starts).
    Identity FPrevious;              // the file as the last look found it
    Identity FInUse;                 // the file of FIndex as it was opened
    sysio::Fd FInUseFd;              // that file, to see it change in place
    std::optional<Refusal> FRefusal; // the last file refused
    bool FMissingReported = false;
    sysio::Fd FEvents; // inotify on the file's folder
};

// Looks at every slot once an interval, and at once when a slot's folder
// reports a change, on a thread of its own.
class IndexWatcher {
public:
    IndexWatcher(std::vector<IndexSlot *> slots, std::chrono::milliseconds interval);
    ~IndexWatcher();
    IndexWatcher(const IndexWatcher &) = delete;
    IndexWatcher &operator=(const IndexWatcher &) = delete;

    // How many times every slot was looked at for the interval (not for a
    // report of its folder); from any thread, so that a test can wait for
    // looks instead of sleeping.
    std::uint64_t Rounds() const { return FRounds.load(); }

private:
    void Run();

    std::vector<IndexSlot *> FSlots;
    const std::chrono::milliseconds FInterval;
    std::atomic<std::uint64_t> FRounds{0};
    sysio::Fd FStopRead, FStopWrite; // a pipe: written to end the thread
    std::atomic<bool> FStopping{false};
    std::thread FThread;
};

} // namespace service
