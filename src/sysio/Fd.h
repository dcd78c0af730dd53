#pragma once

// An owned file descriptor and the calls on it that the programs need. The
// calls do not throw: they return false with errno set, and each caller words
// the failure for its user. Reads and writes retry EINTR and short transfers.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <utility>

namespace sysio {

// Owns one descriptor (or none, -1) and closes it on destruction; movable,
// not copyable. Costs what the system call costs, nothing more.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd)
        : FFd(fd) {}
    Fd(Fd &&other) noexcept
        : FFd(other.Release()) {}
    Fd &operator=(Fd &&other) noexcept;
    ~Fd();
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    // open(2) with O_CLOEXEC added and `mode` for a new file; an invalid Fd
    // with errno set on failure.
    static Fd Open(const std::filesystem::path &path, int flags, unsigned mode = 0644);

    int Get() const { return FFd; }
    bool Valid() const { return FFd >= 0; }
    int Release() { return std::exchange(FFd, -1); }

    // Writes all bytes (at the file position, or at `offset`).
    bool WriteAll(const void *data, std::size_t size) const;
    bool WriteAllAt(const void *data, std::size_t size, std::uint64_t offset) const;
    // Reads exactly `size` bytes at `offset`; false with errno 0 when the file
    // ends before them.
    bool ReadAllAt(void *data, std::size_t size, std::uint64_t offset) const;
    // Reads up to `size` bytes at `offset`, fewer only where the file ends;
    // `got` says how many.
    bool ReadUpTo(void *data, std::size_t size, std::uint64_t offset, std::size_t &got) const;
    // The file's size, or nothing (errno set).
    bool Size(std::uint64_t &size) const;
    bool Truncate(std::uint64_t size) const;
    bool DataSync() const;
    // Lets the system drop the file's pages in `length` bytes at `offset`
    // from its cache: a file that is written or read once and never again
    // need not push out what others use. Written pages must have been synced
    // first, or they stay. A hint: false (errno set) only when refused.
    bool DropCached(std::uint64_t offset, std::uint64_t length) const;
    bool Sync() const;
    // An exclusive advisory lock on the whole file (flock): Lock waits for
    // it, TryLock does not. Released when the last descriptor closes.
    bool Lock() const;
    bool TryLock() const;
    // Closes now and reports a failed close (a late write error of NFS and the like).
    bool Close();

private:
    int FFd = -1;
};

// Syncs a folder, so that a rename or a new name in it survives a power cut.
// False (errno set) when the folder cannot be opened or synced.
bool SyncFolder(const std::filesystem::path &folder);

// The folder a path's file lives in ("." for a bare name).
std::filesystem::path FolderOf(const std::filesystem::path &file);

} // namespace sysio
