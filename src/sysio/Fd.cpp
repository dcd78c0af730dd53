#include "Fd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sysio {

Fd &Fd::operator=(Fd &&other) noexcept {
    if (this != &other) {
        if (FFd >= 0)
            ::close(FFd);
        FFd = other.Release();
    }
    return *this;
}

Fd::~Fd() {
    if (FFd >= 0)
        ::close(FFd);
}

Fd Fd::Open(const std::filesystem::path &path, int flags, unsigned mode) {
    return Fd(::open(path.c_str(), flags | O_CLOEXEC, mode_t(mode)));
}

bool Fd::WriteAll(const void *data, std::size_t size) const {
    const auto *bytes = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t written = ::write(FFd, bytes, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        size -= std::size_t(written);
    }
    return true;
}

bool Fd::WriteAllAt(const void *data, std::size_t size, std::uint64_t offset) const {
    const auto *bytes = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t written = ::pwrite(FFd, bytes, size, off_t(offset));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        size -= std::size_t(written);
        offset += std::uint64_t(written);
    }
    return true;
}

bool Fd::ReadAllAt(void *data, std::size_t size, std::uint64_t offset) const {
    auto *bytes = static_cast<char *>(data);
    while (size > 0) {
        const ssize_t got = ::pread(FFd, bytes, size, off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0) {
            errno = 0;
            return false;
        }
        bytes += got;
        size -= std::size_t(got);
        offset += std::uint64_t(got);
    }
    return true;
}

bool Fd::ReadUpTo(void *data, std::size_t size, std::uint64_t offset, std::size_t &got) const {
    auto *bytes = static_cast<char *>(data);
    got = 0;
    while (got < size) {
        const ssize_t part = ::pread(FFd, bytes + got, size - got, off_t(offset + got));
        if (part < 0 && errno == EINTR)
            continue;
        if (part < 0)
            return false;
        if (part == 0)
            break;
        got += std::size_t(part);
    }
    return true;
}

bool Fd::Size(std::uint64_t &size) const {
    struct stat info {};
    if (::fstat(FFd, &info) != 0)
        return false;
    size = std::uint64_t(info.st_size);
    return true;
}

bool Fd::Truncate(std::uint64_t size) const {
    return ::ftruncate(FFd, off_t(size)) == 0;
}

bool Fd::DataSync() const {
    return ::fdatasync(FFd) == 0;
}

bool Fd::DropCached(std::uint64_t offset, std::uint64_t length) const {
    if (length == 0) // to posix_fadvise, 0 would mean "to the end of the file"
        return true;
    const int error = ::posix_fadvise(FFd, off_t(offset), off_t(length), POSIX_FADV_DONTNEED);
    errno = error;
    return error == 0;
}

bool Fd::Sync() const {
    return ::fsync(FFd) == 0;
}

bool Fd::Lock() const {
    return ::flock(FFd, LOCK_EX) == 0;
}

bool Fd::TryLock() const {
    return ::flock(FFd, LOCK_EX | LOCK_NB) == 0;
}

bool Fd::Close() {
    const int fd = Release();
    return fd < 0 || ::close(fd) == 0;
}

bool SyncFolder(const std::filesystem::path &folder) {
    const Fd dir = Fd::Open(folder, O_RDONLY | O_DIRECTORY);
    return dir.Valid() && dir.Sync();
}

std::filesystem::path FolderOf(const std::filesystem::path &file) {
    return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

} // namespace sysio
