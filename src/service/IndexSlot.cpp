#include "IndexSlot.h"

#include <sys/stat.h>

namespace service {

IndexSlot::IndexSlot(std::filesystem::path file, hashindex::HashKind kind, RequestLog &log)
    : FFile(std::move(file))
    , FKind(kind)
    , FLog(log) {
    Refresh();
}

std::shared_ptr<const hashindex::Index> IndexSlot::Current() const {
    const std::lock_guard<std::mutex> hold(FLock);
    return FIndex;
}

void IndexSlot::Refresh() {
    if (FFile.empty())
        return;
    struct stat status {};
    if (::stat(FFile.c_str(), &status) != 0) {
        if (!FMissingReported)
            FLog.Note("Indexdatei " + FFile.string() + " fehlt; der Dienst wartet auf sie.");
        FMissingReported = true;
        return;
    }
    FMissingReported = false;
    const Identity seen{status.st_dev, status.st_ino, status.st_size,
                        std::int64_t(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec};
    if (seen == FSeen)
        return;
    FSeen = seen;
    try {
        auto index = std::make_shared<const hashindex::Index>(hashindex::Index::Open(FFile));
        if (index->Kind() != FKind) {
            FLog.Note("Indexdatei " + FFile.string() +
                      " enthält die falsche Hash-Art; nicht benutzt.");
            return;
        }
        const bool replaced = Current() != nullptr;
        {
            const std::lock_guard<std::mutex> hold(FLock);
            FIndex = std::move(index);
        }
        FLog.Note(std::string(replaced ? "Index neu geladen: " : "Index geladen: ") +
                  FFile.string());
    } catch (const std::exception &error) {
        // A damaged or half-copied file: keep answering from the previous one.
        FLog.Note("Indexdatei " + FFile.string() + " nicht benutzt: " + error.what());
    }
}

IndexWatcher::IndexWatcher(std::vector<IndexSlot *> slots)
    : FSlots(std::move(slots)) {
    FThread = std::thread([this] {
        std::unique_lock<std::mutex> hold(FLock);
        while (!FWake.wait_for(hold, std::chrono::seconds(1), [this] { return FStop; })) {
            hold.unlock();
            for (IndexSlot *slot : FSlots)
                slot->Refresh();
            hold.lock();
        }
    });
}

IndexWatcher::~IndexWatcher() {
    {
        const std::lock_guard<std::mutex> hold(FLock);
        FStop = true;
    }
    FWake.notify_all();
    FThread.join();
}

} // namespace service
