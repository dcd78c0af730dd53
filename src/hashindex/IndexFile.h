#pragma once

// The operating-system side of the index: a read-only mapping of a whole file,
// guarded reads through it, and a temporary file that becomes the index by
// rename. POSIX (mmap, madvise, sigaction, rename); a Windows port replaces
// IndexFile.cpp only. Internal.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace hashindex::file {

std::uint64_t PageSize();

// A whole file mapped read-only; unmapped on destruction. Another program may
// truncate the file or write into it while it is mapped (a `cp` over it):
// the mapping then shows the new bytes, and a page past the new end raises
// SIGBUS. Reads through Data() are therefore made under a FaultGuard.
class Mapping {
public:
    // Throws IndexError with `what` naming the file when it cannot be opened or mapped.
    explicit Mapping(const std::filesystem::path &file);
    Mapping(Mapping &&other) noexcept;
    Mapping &operator=(Mapping &&other) noexcept;
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
    ~Mapping();

    const std::uint8_t *Data() const { return FData; }
    std::uint64_t Size() const { return FSize; }

    // Hints for the kernel's read-ahead; harmless when refused.
    void WillNeed(std::uint64_t offset, std::uint64_t length) const;
    void Random(std::uint64_t offset, std::uint64_t length) const;
    // Reads bytes of the file with pread: one request, no
    // page-table updates. False when the range is outside or the read fails
    // (also when the file has become shorter than the range).
    bool ReadAt(std::uint64_t offset, std::uint64_t length, std::uint8_t *out) const;

    // True once a guarded read met a page that the file no longer has (it
    // was truncated under the mapping). The mapping shows zeros there from
    // then on; what was read through it since it was opened cannot be trusted.
    bool Faulted() const { return FFaulted.load(std::memory_order_acquire); }

private:
    friend class FaultGuard;
    const std::uint8_t *FData = nullptr;
    std::uint64_t FSize = 0;
    int FFd = -1; // kept open for ReadAt
    mutable std::atomic<bool> FFaulted{false};
};

// While it lives, reads of this thread through the mapping cannot end the
// process: a SIGBUS (or SIGSEGV) at an address inside the mapping, raised by
// the kernel because the page's part of the file is gone, puts a page of
// zeros in its place, marks the mapping as Faulted() and lets the read go
// on. The reader checks Faulted() afterwards and throws away what it read;
// decoding stays in bounds on any bytes. A fault anywhere else goes on to the
// handler that was installed before (the default one ends the process as
// always). Costs two thread-local stores; guards nest. The handler is
// installed once, when the first mapping is made.
class FaultGuard {
public:
    explicit FaultGuard(const Mapping &mapping);
    ~FaultGuard();
    FaultGuard(const FaultGuard &) = delete;
    FaultGuard &operator=(const FaultGuard &) = delete;

private:
    friend struct FaultHandler;
    const std::uint8_t *FBegin;
    const std::uint8_t *FEnd;
    std::atomic<bool> *FFaulted;
    std::uintptr_t FLastPatched = 0; // the page a fault replaced last
    FaultGuard *FOuter;
};

// A new file beside `target`, written sequentially (or at an offset), then
// synced and renamed over `target`. Removed on destruction unless committed.
class TempFile {
public:
    explicit TempFile(const std::filesystem::path &target);
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    ~TempFile();

    void Append(const void *data, std::size_t size);
    // Leaves `size` bytes to be written later with WriteAt.
    void Skip(std::uint64_t size);
    void WriteAt(std::uint64_t offset, const void *data, std::size_t size);
    std::uint64_t Position() const { return FPosition; }
    // Syncs the data, renames the file over the target and syncs the folder.
    void Commit();
    const std::filesystem::path &Path() const { return FPath; }

private:
    void Write(const char *data, std::size_t size);
    void Flush();
    [[noreturn]] void Fail(const char *what) const;
    std::filesystem::path FTarget;
    std::filesystem::path FPath;
    int FFd = -1;
    std::uint64_t FPosition = 0; // bytes appended, buffered ones included
    std::uint64_t FWritten = 0;  // the file offset: bytes written or skipped
    std::uint64_t FSent = 0;     // bytes before it handed to the disk
    std::string FBuffer;         // appended bytes not yet written
    bool FCommitted = false;
};

} // namespace hashindex::file
