#pragma once

// An owned file descriptor and the write and read calls the tool needs,
// failing with a German message and exit code 3.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

namespace indextool {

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

    // Opens with open(2) flags; throws ToolError naming `what` on failure.
    static Fd Open(const std::filesystem::path &path, int flags, const std::string &what);

    int Get() const { return FFd; }
    int Release() {
        const int fd = FFd;
        FFd = -1;
        return fd;
    }
    explicit operator bool() const { return FFd >= 0; }

    void WriteAll(const void *data, std::size_t size) const;
    void PwriteAll(const void *data, std::size_t size, std::uint64_t offset) const;
    void PreadAll(void *data, std::size_t size, std::uint64_t offset) const;
    std::uint64_t FileSize() const;
    void Truncate(std::uint64_t size) const;
    void DataSync() const;
    // Closes and reports a failed close (a late write error of NFS and the like).
    void Close();

private:
    int FFd = -1;
};

// A read-only map of the first `size` bytes of a file, for reading back what
// was written without a system call per piece.
class MappedFile {
public:
    MappedFile() = default;
    MappedFile(const Fd &fd, std::uint64_t size);
    ~MappedFile();
    MappedFile(MappedFile &&other) noexcept
        : FData(std::exchange(other.FData, nullptr))
        , FSize(std::exchange(other.FSize, 0)) {}
    MappedFile &operator=(MappedFile &&other) noexcept;
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;

    const std::uint8_t *Data() const { return FData; }
    std::uint64_t Size() const { return FSize; }

private:
    const std::uint8_t *FData = nullptr;
    std::uint64_t FSize = 0;
};

[[noreturn]] void ThrowSystemError(const std::string &what);

} // namespace indextool
