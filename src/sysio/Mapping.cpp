#include "Mapping.h"

#include "Fd.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace sysio {

std::uint64_t PageSize() {
    return std::uint64_t(::sysconf(_SC_PAGESIZE));
}

namespace {
std::uint64_t PageDown(std::uint64_t offset) {
    return offset / PageSize() * PageSize();
}
} // namespace

// The process's handler of SIGBUS and SIGSEGV while files are mapped.
// What it needs lives in static storage, since a signal handler reaches
// nothing else: the dispositions it replaced (to pass on faults that are not
// its own) and the page size. Each thread's innermost FaultGuard is found
// through a thread-local pointer.
//
// All the handler does is async-signal-safe, on these grounds:
// - The thread-local pointer has the initial-exec TLS model: it lies in the
//   thread's static TLS block, which glibc sets up before the thread runs,
//   and reading it is one load relative to the thread pointer, with no call
//   to __tls_get_addr (which may allocate on a thread's first use of a
//   dynamically loaded module's variables). That holds wherever this code is
//   linked: the executable, a static library or a shared one.
// - The guards' fields are written by their own thread only, before and
//   after its guarded reads (with signal fences, so the compiler keeps that
//   order); the handler runs on the thread whose read faulted.
// - The mapping's Faulted flag is a lock-free atomic.
// - mmap is marked AS-Safe in glibc's manual (on Linux it is the system call
//   alone); sigaction and raise are on POSIX's list of async-signal-safe
//   functions. errno is restored on the way out.
// The handler does not jump out of the read (siglongjmp): that would skip
// the destructors of the decoding frames in between; it puts zeros in place
// of the page instead, so the read goes on, on bytes the decoders accept.
struct FaultHandler {
    static inline struct sigaction previousBus {};
    static inline struct sigaction previousSegv {};
    static inline std::uintptr_t pageSize = 4096;
    static inline thread_local FaultGuard *innermost __attribute__((tls_model("initial-exec"))) =
        nullptr;

    static bool Install() {
        pageSize = std::uintptr_t(PageSize());
        // The dispositions to pass on are in place before a fault can come here.
        ::sigaction(SIGBUS, nullptr, &previousBus);
        ::sigaction(SIGSEGV, nullptr, &previousSegv);
        struct sigaction action {};
        action.sa_sigaction = &OnFault;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, nullptr);
        ::sigaction(SIGSEGV, &action, nullptr);
        return true;
    }

    static void OnFault(int signal, siginfo_t *info, void *context) {
        const int savedErrno = errno;
        const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
        // Only a fault the kernel raised for an access (not a kill()) counts.
        for (FaultGuard *guard = info->si_code > 0 ? innermost : nullptr; guard;
             guard = guard->FOuter) {
            if (address < reinterpret_cast<std::uintptr_t>(guard->FBegin) ||
                address >= reinterpret_cast<std::uintptr_t>(guard->FEnd))
                continue;
            const std::uintptr_t page = address & ~(pageSize - 1);
            // The same page again: zeros did not help, so this is no vanished page.
            if (page == guard->FLastPatched)
                break;
            guard->FFaulted->store(true, std::memory_order_release);
            void *zeros = ::mmap(reinterpret_cast<void *>(page), pageSize, PROT_READ,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            if (zeros == MAP_FAILED)
                break;
            guard->FLastPatched = page;
            errno = savedErrno;
            return; // the read is made again and finds zeros
        }
        PassOn(signal, info, context);
        errno = savedErrno;
    }

    // Hands a fault that is not ours to the disposition before ours.
    static void PassOn(int signal, siginfo_t *info, void *context) {
        const struct sigaction &previous = signal == SIGBUS ? previousBus : previousSegv;
        if ((previous.sa_flags & SA_SIGINFO) != 0) {
            previous.sa_sigaction(signal, info, context);
        } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
            previous.sa_handler(signal);
        } else {
            // The default (or ignoring) disposition back: a fault then ends
            // the process when the instruction runs again, and a signal sent
            // by kill() is delivered once more as it would have been.
            ::sigaction(signal, &previous, nullptr);
            if (info->si_code <= 0)
                ::raise(signal);
        }
    }
};

FaultGuard::FaultGuard(const Mapping &mapping)
    : FBegin(mapping.FData)
    , FEnd(mapping.FData + mapping.FSize)
    , FFaulted(&mapping.FFaulted)
    , FOuter(FaultHandler::innermost) {
    FaultHandler::innermost = this;
    // The guarded reads come after this guard is in place, as the handler sees it.
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

FaultGuard::~FaultGuard() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    FaultHandler::innermost = FOuter;
}

Mapping Mapping::Open(const std::filesystem::path &file, Failure &failure) {
    static const bool handlerInstalled = FaultHandler::Install();
    (void)handlerInstalled;
    Mapping mapping;
    failure = Failure::None;
    Fd fd = Fd::Open(file, O_RDONLY);
    if (!fd.Valid()) {
        failure = Failure::Open;
        return mapping;
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) {
        failure = Failure::Stat;
        return mapping;
    }
    if (!S_ISREG(info.st_mode)) {
        failure = Failure::NotRegular;
        return mapping;
    }
    if (info.st_size == 0)
        return mapping;
    void *data = ::mmap(nullptr, std::size_t(info.st_size), PROT_READ, MAP_SHARED, fd.Get(), 0);
    if (data == MAP_FAILED) {
        failure = Failure::Map;
        return mapping;
    }
    mapping.FData = static_cast<const std::uint8_t *>(data);
    mapping.FSize = std::uint64_t(info.st_size);
    mapping.FFd = fd.Release();
    return mapping;
}

Mapping::Mapping(Mapping &&other) noexcept
    : FData(std::exchange(other.FData, nullptr))
    , FSize(std::exchange(other.FSize, 0))
    , FFd(std::exchange(other.FFd, -1))
    , FFaulted(other.FFaulted.exchange(false)) {}

Mapping &Mapping::operator=(Mapping &&other) noexcept {
    if (this != &other) {
        Unmap();
        FData = std::exchange(other.FData, nullptr);
        FSize = std::exchange(other.FSize, 0);
        FFd = std::exchange(other.FFd, -1);
        FFaulted = other.FFaulted.exchange(false);
    }
    return *this;
}

Mapping::~Mapping() {
    Unmap();
}

void Mapping::Unmap() {
    if (FData)
        ::munmap(const_cast<std::uint8_t *>(FData), std::size_t(FSize));
    if (FFd >= 0)
        ::close(FFd);
}

bool Mapping::ReadAt(std::uint64_t offset, std::uint64_t length, std::uint8_t *out) const {
    if (FFd < 0 || offset > FSize || length > FSize - offset)
        return false;
    while (length > 0) {
        const ssize_t got = ::pread(FFd, out, length, off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        out += got;
        offset += std::uint64_t(got);
        length -= std::uint64_t(got);
    }
    return true;
}

void Mapping::WillNeed(std::uint64_t offset, std::uint64_t length) const {
    const std::uint64_t start = PageDown(offset);
    if (FData && length > 0)
        ::madvise(const_cast<std::uint8_t *>(FData) + start, offset + length - start,
                  MADV_WILLNEED);
}

void Mapping::Random(std::uint64_t offset, std::uint64_t length) const {
    const std::uint64_t start = PageDown(offset);
    if (FData && length > 0)
        ::madvise(const_cast<std::uint8_t *>(FData) + start, offset + length - start, MADV_RANDOM);
}

} // namespace sysio
