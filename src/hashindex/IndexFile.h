#pragma once

// The operating-system side of the index: a read-only mapping of a whole file
// and a temporary file that becomes the index by rename. POSIX (mmap,
// madvise, rename); a Windows port replaces File.cpp only. Internal.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace hashindex::file {

std::uint64_t PageSize();

// A whole file mapped read-only; unmapped on destruction.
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
    // page-table updates. False when the range is outside or the read fails.
    bool ReadAt(std::uint64_t offset, std::uint64_t length, std::uint8_t *out) const;

private:
    const std::uint8_t *FData = nullptr;
    std::uint64_t FSize = 0;
    int FFd = -1; // kept open for ReadAt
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
