#include "Fd.h"

#include "HashIndex.h"
#include "ToolError.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace indextool {

void ThrowSystemError(const std::string &what) {
    throw ToolError(ExitInput, what + ": " + hashindex::SystemErrorText(errno));
}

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

Fd Fd::Open(const std::filesystem::path &path, int flags, const std::string &what) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0)
        ThrowSystemError(what + " lässt sich nicht öffnen: " + path.string());
    return Fd(fd);
}

void Fd::WriteAll(const void *data, std::size_t size) const {
    const auto *bytes = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t written = ::write(FFd, bytes, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            ThrowSystemError("Schreiben fehlgeschlagen");
        }
        bytes += written;
        size -= std::size_t(written);
    }
}

void Fd::PwriteAll(const void *data, std::size_t size, std::uint64_t offset) const {
    const auto *bytes = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t written = ::pwrite(FFd, bytes, size, off_t(offset));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            ThrowSystemError("Schreiben fehlgeschlagen");
        }
        bytes += written;
        size -= std::size_t(written);
        offset += std::uint64_t(written);
    }
}

void Fd::PreadAll(void *data, std::size_t size, std::uint64_t offset) const {
    auto *bytes = static_cast<char *>(data);
    while (size > 0) {
        const ssize_t got = ::pread(FFd, bytes, size, off_t(offset));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            ThrowSystemError("Lesen fehlgeschlagen");
        }
        if (got == 0)
            throw ToolError(ExitInput, "Lesen fehlgeschlagen: Datei kürzer als erwartet");
        bytes += got;
        size -= std::size_t(got);
        offset += std::uint64_t(got);
    }
}

std::uint64_t Fd::FileSize() const {
    struct stat info {};
    if (::fstat(FFd, &info) != 0)
        ThrowSystemError("Dateigröße nicht lesbar");
    return std::uint64_t(info.st_size);
}

void Fd::Truncate(std::uint64_t size) const {
    if (::ftruncate(FFd, off_t(size)) != 0)
        ThrowSystemError("Kürzen fehlgeschlagen");
}

void Fd::DataSync() const {
    if (::fdatasync(FFd) != 0)
        ThrowSystemError("Schreiben auf die Platte fehlgeschlagen");
}

void Fd::Close() {
    const int fd = Release();
    if (fd >= 0 && ::close(fd) != 0)
        ThrowSystemError("Schließen fehlgeschlagen");
}

MappedFile::MappedFile(const Fd &fd, std::uint64_t size)
    : FSize(size) {
    if (size == 0)
        return;
    void *data = ::mmap(nullptr, std::size_t(size), PROT_READ, MAP_SHARED, fd.Get(), 0);
    if (data == MAP_FAILED)
        ThrowSystemError("Datei nicht einzublenden");
    ::madvise(data, std::size_t(size), MADV_SEQUENTIAL);
    FData = static_cast<const std::uint8_t *>(data);
}

MappedFile &MappedFile::operator=(MappedFile &&other) noexcept {
    if (this != &other) {
        if (FData)
            ::munmap(const_cast<std::uint8_t *>(FData), std::size_t(FSize));
        FData = std::exchange(other.FData, nullptr);
        FSize = std::exchange(other.FSize, 0);
    }
    return *this;
}

MappedFile::~MappedFile() {
    if (FData)
        ::munmap(const_cast<std::uint8_t *>(FData), std::size_t(FSize));
}

} // namespace indextool
