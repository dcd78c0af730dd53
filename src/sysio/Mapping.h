#pragma once

// Read-only mappings of files, and the guard that lets reads through a
// mapping survive the file being cut short under it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace sysio {

class Fd;

std::uint64_t PageSize();

// Bytes of a file mapped read-only; unmapped on destruction. Another program
// may truncate the file or write into it while it is mapped (a `cp` over
// it): the mapping then shows the new bytes, and a page past the new end
// raises SIGBUS. Reads through Data() of a file that others may change are
// therefore made under a FaultGuard. Movable, not copyable; never throws.
class Mapping {
public:
    enum class Failure { None, Open, Stat, NotRegular, Map };

    Mapping() = default;
    // Maps the whole file and keeps it open for ReadAt. On failure the
    // mapping is empty, `failure` says which step failed and errno why.
    static Mapping Open(const std::filesystem::path &file, Failure &failure);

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
    // Reads bytes of the file with pread: one request, no page-table
    // updates. False when the range is outside or the read fails (also when
    // the file has become shorter than the range).
    bool ReadAt(std::uint64_t offset, std::uint64_t length, std::uint8_t *out) const;

    // True once a guarded read met a page that the file no longer has (it
    // was truncated under the mapping). The mapping shows zeros there from
    // then on; what was read through it since it was opened cannot be trusted.
    bool Faulted() const { return FFaulted.load(std::memory_order_acquire); }

private:
    void Unmap();
    friend class FaultGuard;
    const std::uint8_t *FData = nullptr;
    std::uint64_t FSize = 0;
    int FFd = -1;                              // kept open for ReadAt
    mutable std::atomic<bool> FFaulted{false}; // set by the fault handler
    static_assert(std::atomic<bool>::is_always_lock_free);
};

// While it lives, reads of this thread through the mapping cannot end the
// process: a SIGBUS (or SIGSEGV) at an address inside the mapping, raised by
// the kernel because the page's part of the file is gone, puts a page of
// zeros in its place, marks the mapping as Faulted() and lets the read go
// on. The reader checks Faulted() afterwards and throws away what it read;
// decoding stays in bounds on any bytes. A fault anywhere else goes on to the
// handler that was installed before (the default one ends the process as
// always). Costs two thread-local stores; guards nest. The handler is
// installed once, when the first mapping is opened with Mapping::Open; the
// disposition before it is the one faults outside a guard go on to.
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

} // namespace sysio
