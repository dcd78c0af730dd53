#include "IndexFile.h"

#include "HashIndex.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace hashindex::file {

namespace {

constexpr std::size_t WriteBuffer = std::size_t(4) << 20;

std::string Reason(int error) {
    return SystemErrorText(error);
}

// Closes a descriptor on every path out of a function.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

std::uint64_t PageSize() {
    return std::uint64_t(::sysconf(_SC_PAGESIZE));
}

namespace {
std::uint64_t PageDown(std::uint64_t offset) {
    return offset / PageSize() * PageSize();
}
} // namespace

// The process's handler of SIGBUS and SIGSEGV while index files are mapped.
// What it needs lives in static storage, since a signal handler reaches
// nothing else: the dispositions it replaced (to pass on faults that are not
// its own) and the page size. Each thread's innermost FaultGuard is found
// through a thread-local pointer.
struct FaultHandler {
    static inline struct sigaction previousBus {};
    static inline struct sigaction previousSegv {};
    static inline std::uintptr_t pageSize = 4096;
    static inline thread_local FaultGuard *innermost = nullptr;

    static bool Install() {
        pageSize = std::uintptr_t(PageSize());
        struct sigaction action {};
        action.sa_sigaction = &OnFault;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &previousBus);
        ::sigaction(SIGSEGV, &action, &previousSegv);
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
}

FaultGuard::~FaultGuard() {
    FaultHandler::innermost = FOuter;
}

Mapping::Mapping(const std::filesystem::path &file) {
    static const bool handlerInstalled = FaultHandler::Install();
    (void)handlerInstalled;
    Fd fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd.fd < 0)
        throw IndexError("Indexdatei kann nicht geöffnet werden: " + file.string() + ": " +
                         Reason(errno));
    struct stat info {};
    if (::fstat(fd.fd, &info) != 0)
        throw IndexError("Indexdatei kann nicht gelesen werden: " + file.string() + ": " +
                         Reason(errno));
    if (!S_ISREG(info.st_mode))
        throw IndexError("Indexdatei ist keine gewöhnliche Datei: " + file.string());
    FSize = std::uint64_t(info.st_size);
    if (FSize == 0)
        return;
    void *data = ::mmap(nullptr, FSize, PROT_READ, MAP_SHARED, fd.fd, 0);
    if (data == MAP_FAILED)
        throw IndexError("Indexdatei kann nicht eingeblendet werden: " + file.string() + ": " +
                         Reason(errno));
    FData = static_cast<const std::uint8_t *>(data);
    FFd = std::exchange(fd.fd, -1);
}

Mapping::Mapping(Mapping &&other) noexcept
    : FData(std::exchange(other.FData, nullptr))
    , FSize(std::exchange(other.FSize, 0))
    , FFd(std::exchange(other.FFd, -1))
    , FFaulted(other.FFaulted.exchange(false)) {}

Mapping &Mapping::operator=(Mapping &&other) noexcept {
    if (this != &other) {
        if (FData)
            ::munmap(const_cast<std::uint8_t *>(FData), FSize);
        if (FFd >= 0)
            ::close(FFd);
        FData = std::exchange(other.FData, nullptr);
        FSize = std::exchange(other.FSize, 0);
        FFd = std::exchange(other.FFd, -1);
        FFaulted = other.FFaulted.exchange(false);
    }
    return *this;
}

Mapping::~Mapping() {
    if (FData)
        ::munmap(const_cast<std::uint8_t *>(FData), FSize);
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

namespace {

// Removes what a build killed before its end left beside `target`: the
// temporary files of its name that no process holds its lock on (every
// TempFile locks its file while it lives) and that are older than a minute
// (one just made may not be locked yet). A 17 GB index would otherwise stay
// behind hidden, for good.
void RemoveLeftovers(const std::filesystem::path &folder, const std::string &prefix) {
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        Fd file{::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
        struct stat info {};
        if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) ||
            info.st_uid != ::geteuid() || std::time(nullptr) - info.st_mtime < 60)
            continue;
        if (::flock(file.fd, LOCK_EX | LOCK_NB) == 0)
            ::unlink(entry.path().c_str());
    }
}

} // namespace

TempFile::TempFile(const std::filesystem::path &target)
    : FTarget(target) {
    const std::filesystem::path folder =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    struct stat info {};
    if (::stat(target.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        throw IndexError("Indexdatei kann nicht angelegt werden: " + target.string() +
                         " ist ein Ordner");
    const std::string prefix = "." + target.filename().string() + ".tmp-";
    std::string pattern = (folder / (prefix + "XXXXXX")).string();
    FFd = ::mkstemp(pattern.data());
    if (FFd < 0)
        throw IndexError("Indexdatei kann nicht angelegt werden: " + target.string() + ": " +
                         (errno == ENOENT ? "Ordner nicht gefunden" : Reason(errno)));
    ::fcntl(FFd, F_SETFD, FD_CLOEXEC);
    ::flock(FFd, LOCK_EX); // ours: see RemoveLeftovers
    RemoveLeftovers(folder, prefix);
    FPath = pattern;
    FBuffer.reserve(WriteBuffer);
}

TempFile::~TempFile() {
    if (FFd >= 0)
        ::close(FFd);
    if (!FCommitted)
        ::unlink(FPath.c_str());
}

void TempFile::Fail(const char *what) const {
    throw IndexError(std::string("Indexdatei kann nicht ") + what + ": " + FTarget.string() + ": " +
                     Reason(errno));
}

void TempFile::Write(const char *p, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(FFd, p, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            Fail("geschrieben werden");
        p += written;
        size -= std::size_t(written);
        FWritten += std::uint64_t(written);
    }
#if defined(__linux__)
    // Sends what is written to the disk as the build goes on, so that the
    // sync at the end has little left to wait for.
    constexpr std::uint64_t Stretch = std::uint64_t(64) << 20;
    if (FWritten - FSent >= Stretch) {
        ::sync_file_range(FFd, off_t(FSent), off_t(FWritten - FSent), SYNC_FILE_RANGE_WRITE);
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
    if (::lseek(FFd, off_t(FPosition), SEEK_SET) < 0)
        Fail("geschrieben werden");
    FWritten = FSent = FPosition;
}

void TempFile::WriteAt(std::uint64_t offset, const void *data, std::size_t size) {
    Flush();
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t written = ::pwrite(FFd, p, size, off_t(offset));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            Fail("geschrieben werden");
        p += written;
        size -= std::size_t(written);
        offset += std::uint64_t(written);
    }
}

void TempFile::Commit() {
    Flush();
    if (::fchmod(FFd, 0644) != 0)
        Fail("freigegeben werden");
    if (::fsync(FFd) != 0)
        Fail("gesichert werden");
    if (::close(std::exchange(FFd, -1)) != 0)
        Fail("geschlossen werden");
    if (::rename(FPath.c_str(), FTarget.c_str()) != 0)
        Fail("umbenannt werden");
    FCommitted = true;
    const std::filesystem::path folder =
        FTarget.has_parent_path() ? FTarget.parent_path() : std::filesystem::path(".");
    Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd >= 0)
        ::fsync(dir.fd); // the rename itself survives a power cut
}

} // namespace hashindex::file

namespace hashindex {

std::string SystemErrorText(int error) {
    switch (error) {
    case ENOENT:
        return "Datei oder Ordner nicht gefunden";
    case EACCES:
    case EPERM:
        return "keine Berechtigung";
    case EISDIR:
        return "ist ein Ordner";
    case ENOTDIR:
        return "ein Teil des Pfads ist kein Ordner";
    case ENOSPC:
        return "kein Platz mehr auf dem Datenträger";
#if defined(EDQUOT)
    case EDQUOT:
        return "Speicherkontingent erschöpft";
#endif
    case EROFS:
        return "das Dateisystem ist schreibgeschützt";
    case EIO:
        return "Ein-/Ausgabefehler";
    case EEXIST:
        return "existiert schon";
    case ENAMETOOLONG:
        return "Name zu lang";
    case EMFILE:
    case ENFILE:
        return "zu viele offene Dateien";
    case ENOMEM:
        return "nicht genug Speicher";
    case EXDEV:
        return "liegt auf einem anderen Dateisystem";
    case ELOOP:
        return "zu viele symbolische Verknüpfungen";
    default:
        return std::strerror(error);
    }
}

} // namespace hashindex
