#pragma once

// An owned file descriptor and the write and read calls the tool needs,
// failing with a German message and exit code 3.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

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

[[noreturn]] void ThrowSystemError(const std::string &what);

} // namespace indextool
