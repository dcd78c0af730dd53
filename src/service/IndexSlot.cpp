#include "IndexSlot.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/inotify.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>

namespace service {

namespace {

using Clock = std::chrono::steady_clock;

std::string Seconds(Clock::duration elapsed) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", std::chrono::duration<double>(elapsed).count());
    return text;
}

} // namespace

IndexSlot::IndexSlot(std::filesystem::path file, hashindex::HashKind kind, RequestLog &log)
    : FFile(std::move(file))
    , FKind(kind)
    , FLog(log) {
    if (FFile.empty())
        return;
#if defined(__linux__)
    // The folder, not the file: its events name the file whichever inode
    // has the name, so a rename over it is seen as well as a write into it.
    sysio::Fd events(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    const std::filesystem::path folder =
        FFile.has_parent_path() ? FFile.parent_path() : std::filesystem::path(".");
    if (events.Valid() && ::inotify_add_watch(events.Get(), folder.c_str(),
                                              IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO) >= 0)
        FEvents = std::move(events);
#endif
    // The first file is taken as it is, so that the service starts at once;
    // its buckets are verified on first use.
    Look(false);
}

std::shared_ptr<const hashindex::Index> IndexSlot::Current() const {
    const std::lock_guard<std::mutex> hold(FLock);
    return FIndex;
}

void IndexSlot::Refresh() {
    Look(true);
}

void IndexSlot::CheckInPlace() {
    struct stat status {};
    if (!FInUseFd.Valid() || ::fstat(FInUseFd.Get(), &status) != 0)
        return;
    // Size and time of the last write, not the inode's change time: a
    // rename over the name changes that of the old file, which stays intact.
    const std::int64_t modifiedNs =
        std::int64_t(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    if (status.st_size == FInUse.size && modifiedNs == FInUse.modifiedNs)
        return;
    Drop();
    FLog.Note("Indexdatei " + FFile.string() +
              " wird an Ort und Stelle überschrieben oder wurde gekürzt; der Index daraus ist "
              "nicht mehr lesbar. Bis die Datei vollständig ist und ihre Prüfsumme stimmt, "
              "antwortet der Dienst ohne sie. Sicher ersetzt wird eine Indexdatei durch "
              "Umbenennen (mv), wie lekmora-index es tut.");
}

void IndexSlot::HandleEvents() {
#if defined(__linux__)
    alignas(struct inotify_event) char buffer[4096];
    bool written = false, renamed = false;
    const std::string name = FFile.filename().string();
    for (;;) {
        const ssize_t got = ::read(FEvents.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        for (ssize_t at = 0; at < got;) {
            const auto *event = reinterpret_cast<const struct inotify_event *>(buffer + at);
            if (event->len > 0 && name == event->name) {
                written = written || (event->mask & (IN_MODIFY | IN_CLOSE_WRITE)) != 0;
                renamed = renamed || (event->mask & IN_MOVED_TO) != 0;
            }
            at += ssize_t(sizeof(struct inotify_event) + event->len);
        }
    }
    if (renamed)
        Refresh(); // a file renamed to the name is whole: take it up now
    else if (written)
        CheckInPlace();
#endif
}

void IndexSlot::Look(bool verifyWhole) {
    if (FFile.empty())
        return;
    CheckInPlace();
    struct stat status {};
    if (::stat(FFile.c_str(), &status) != 0) {
        if (!FMissingReported)
            FLog.Note("Indexdatei " + FFile.string() + " fehlt; der Dienst wartet auf sie.");
        FMissingReported = true;
        FPrevious = {};
        return;
    }
    FMissingReported = false;
    const Identity seen{status.st_dev, status.st_ino, status.st_size,
                        std::int64_t(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec};
    // Unchanged since the last look (an interval ago, or less after an event).
    const bool settled = seen == FPrevious;
    const bool otherFile = !seen.SameFile(FPrevious);
    FPrevious = seen;
    if (FInUseFd.Valid() && seen == FInUse)
        return;
    if (FRefusal && FRefusal->file == seen) {
        // Tried already. Its failure goes to the log once the file has
        // stayed as it was: before, it may have been a copy still going on.
        if (!FRefusal->logged && settled) {
            FLog.Note(FRefusal->reason);
            FRefusal->logged = true;
        }
        return;
    }
    // The same file changing from one look to the next is being written:
    // it is tried when it has stopped. A file renamed to the name is whole.
    if (!settled && !otherFile)
        return;
    Load(seen, verifyWhole, settled);
}

void IndexSlot::Load(const Identity &seen, bool verifyWhole, bool settled) {
    // A descriptor of the file as it was looked at: it tells whether the
    // index opened by name is that file, and later whether it changes.
    sysio::Fd fd = sysio::Fd::Open(FFile, O_RDONLY);
    if (!fd.Valid())
        return; // gone again: the next look tells
    const auto sameAsSeen = [&] {
        struct stat byFd {
        }, byName{};
        return ::fstat(fd.Get(), &byFd) == 0 && ::stat(FFile.c_str(), &byName) == 0 &&
               Identity{byFd.st_dev, byFd.st_ino, byFd.st_size,
                        std::int64_t(byFd.st_mtim.tv_sec) * 1000000000 + byFd.st_mtim.tv_nsec} ==
                   seen &&
               byName.st_dev == byFd.st_dev && byName.st_ino == byFd.st_ino;
    };
    const bool replacing = Current() != nullptr;
    std::shared_ptr<const hashindex::Index> index;
    std::string checked;
    try {
        index = std::make_shared<const hashindex::Index>(hashindex::Index::Open(FFile));
        if (index->Kind() != FKind) {
            Refuse(seen,
                   "Indexdatei " + FFile.string() + " enthält die falsche Hash-Art; nicht benutzt.",
                   settled);
            return;
        }
        if (verifyWhole) {
            // Every byte against the header's checksums before the swap: a
            // damaged file must not replace a good index.
            const auto start = Clock::now();
            if (!index->VerifyChecksum()) {
                Refuse(seen,
                       "Indexdatei " + FFile.string() +
                           " nicht benutzt: Prüfsumme falsch, die Datei ist beschädigt" +
                           (replacing ? "; der bisherige Index bleibt in Gebrauch." : "."),
                       settled);
                return;
            }
            checked = " (Prüfsumme in " + Seconds(Clock::now() - start) + " s geprüft)";
        }
    } catch (const std::exception &error) {
        // A damaged or half-copied file: keep answering from the previous one.
        Refuse(seen, "Indexdatei " + FFile.string() + " nicht benutzt: " + error.what(), settled);
        return;
    }
    if (!sameAsSeen()) {
        // Changed while it was opened: the next look tries it again.
        FPrevious = {};
        return;
    }
    {
        const std::lock_guard<std::mutex> hold(FLock);
        FIndex = std::move(index);
    }
    FInUseFd = std::move(fd);
    FInUse = seen;
    FRefusal.reset();
    FLog.Note(std::string(replacing ? "Index neu geladen: " : "Index geladen: ") + FFile.string() +
              checked);
}

void IndexSlot::Refuse(const Identity &seen, std::string reason, bool settled) {
    if (settled)
        FLog.Note(reason);
    FRefusal = Refusal{seen, std::move(reason), settled};
}

void IndexSlot::Drop() {
    {
        const std::lock_guard<std::mutex> hold(FLock);
        FIndex.reset();
    }
    FInUseFd = sysio::Fd();
    FInUse = {};
}

IndexWatcher::IndexWatcher(std::vector<IndexSlot *> slots, std::chrono::milliseconds interval)
    : FSlots(std::move(slots))
    , FInterval(interval) {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) == 0) { // else the thread sees FStopping within an interval
        FStopRead = sysio::Fd(ends[0]);
        FStopWrite = sysio::Fd(ends[1]);
    }
    FThread = std::thread([this] { Run(); });
}

IndexWatcher::~IndexWatcher() {
    FStopping = true;
    const char stop = 1;
    while (FStopWrite.Valid() && ::write(FStopWrite.Get(), &stop, 1) < 0 && errno == EINTR) {
    }
    FThread.join();
}

void IndexWatcher::Run() {
    auto next = Clock::now() + FInterval;
    while (!FStopping) {
        std::vector<pollfd> waits{{FStopRead.Get(), POLLIN, 0}};
        for (const IndexSlot *slot : FSlots)
            waits.push_back({slot->EventFd(), POLLIN, 0}); // -1 is skipped by poll
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        const int wait = int(std::max<long>(left, 0));
        const int ready = ::poll(waits.data(), nfds_t(waits.size()), wait);
        if (ready < 0 && errno != EINTR)
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        if (ready > 0 && waits[0].revents != 0)
            return;
        for (std::size_t i = 0; ready > 0 && i < FSlots.size(); ++i)
            if (waits[i + 1].revents & POLLIN)
                FSlots[i]->HandleEvents();
        if (Clock::now() >= next) {
            for (IndexSlot *slot : FSlots)
                slot->Refresh();
            FRounds.fetch_add(1);
            next = Clock::now() + FInterval;
        }
    }
}

} // namespace service
