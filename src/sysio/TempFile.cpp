#include "TempFile.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace sysio {

namespace {

constexpr std::size_t WriteBuffer = std::size_t(4) << 20;

// Removes what a run killed before its end left beside `target`: the
// temporary files of its name that no process holds its lock on (every
// unique TempFile locks its file while it lives) and that are older than a
// minute (one just made may not be locked yet). A 17 GB index would
// otherwise stay behind hidden, for good.
void RemoveLeftovers(const std::filesystem::path &folder, const std::string &prefix) {
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const Fd file = Fd::Open(entry.path(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        struct stat info {};
        if (!file.Valid() || ::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
            info.st_uid != ::geteuid() || std::time(nullptr) - info.st_mtime < 60)
            continue;
        if (file.TryLock())
            ::unlink(entry.path().c_str());
    }
}

} // namespace

TempFile::TempFile(const std::filesystem::path &target, Failure fail, TempFileOptions options)
    : FTarget(target)
    , FFail(std::move(fail))
    , FDurable(options.durable)
    , FUnique(options.temporary.empty()) {
    if (!FUnique) {
        FFile = Fd::Open(options.temporary, O_WRONLY | O_CREAT | O_TRUNC);
        if (!FFile.Valid())
            Fail(Step::Create);
        FPath = std::move(options.temporary);
        return;
    }
    const std::filesystem::path folder = FolderOf(target);
    struct stat info {};
    if (::stat(target.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        errno = EISDIR;
        Fail(Step::TargetIsFolder);
    }
    const std::string prefix = "." + target.filename().string() + ".tmp-";
    std::string pattern = (folder / (prefix + "XXXXXX")).string();
    // Close-on-exec from the start: a program another thread starts meanwhile
    // never inherits the descriptor (nor, through it, the lock).
    FFile = Fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!FFile.Valid())
        Fail(Step::Create);
    FFile.Lock(); // ours: see RemoveLeftovers
    RemoveLeftovers(folder, prefix);
    FPath = pattern;
}

TempFile::~TempFile() {
    FFile = Fd();
    if (!FCommitted && !FPath.empty())
        ::unlink(FPath.c_str());
}

void TempFile::Fail(Step step) const {
    const int error = errno;
    if (FFail)
        FFail(step, error);
    throw std::system_error(error, std::generic_category(), FTarget.string());
}

void TempFile::Write(const char *p, std::size_t size) {
    if (!FFile.WriteAll(p, size))
        Fail(Step::Write);
    FWritten += size;
#if defined(__linux__)
    // Sends what is written to the disk as the file grows, so that the sync
    // at the end has little left to wait for.
    constexpr std::uint64_t Stretch = std::uint64_t(64) << 20;
    if (FWritten - FSent >= Stretch) {
        ::sync_file_range(FFile.Get(), off_t(FSent), off_t(FWritten - FSent),
                          SYNC_FILE_RANGE_WRITE);
        FSent = FWritten;
    }
#endif
}

void TempFile::Flush() {
    Write(FBuffer.data(), FBuffer.size());
    FBuffer.clear();
}

void TempFile::Append(const void *data, std::size_t size) {
    FPosition += size;
    if (size >= WriteBuffer / 64) { // large pieces go out without a copy
        Flush();
        Write(static_cast<const char *>(data), size);
        return;
    }
    if (FBuffer.size() + size > WriteBuffer)
        Flush();
    FBuffer.append(static_cast<const char *>(data), size);
}

void TempFile::Skip(std::uint64_t size) {
    Flush();
    FPosition += size;
    if (::lseek(FFile.Get(), off_t(FPosition), SEEK_SET) < 0)
        Fail(Step::Write);
    FWritten = FSent = FPosition;
}

void TempFile::WriteAt(std::uint64_t offset, const void *data, std::size_t size) {
    Flush();
    if (!FFile.WriteAllAt(data, size, offset))
        Fail(Step::Write);
}

void TempFile::Commit() {
    Flush();
    if (FUnique && ::fchmod(FFile.Get(), 0644) != 0) // mkostemp makes it 0600
        Fail(Step::Chmod);
    if (FDurable && !FFile.Sync())
        Fail(Step::Sync);
    if (!FFile.Close())
        Fail(Step::Close);
    if (::rename(FPath.c_str(), FTarget.c_str()) != 0)
        Fail(Step::Rename);
    FCommitted = true;
    if (FDurable)
        SyncFolder(FolderOf(FTarget)); // the rename itself survives a power cut
}

} // namespace sysio
