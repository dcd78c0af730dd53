#pragma once

// A new file that takes the place of another by rename, so that a reader
// sees either the old file or the whole new one, never a part.

#include "Fd.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace sysio {

// How a TempFile names and commits its file.
struct TempFileOptions {
    // The temporary's path; empty: a unique name ".TARGET.tmp-XXXXXX",
    // locked while it lives, and such names that a killed run left
    // behind unlocked for over a minute are removed. A fixed path is
    // truncated when it exists.
    std::filesystem::path temporary;
    // Commit syncs the file and, after the rename, its folder, so the
    // new file survives a power cut. Off for many small files that a
    // run makes again anyway.
    bool durable = true;
};

// A file beside `target`, written sequentially (or at an offset), then
// renamed over `target` by Commit; removed on destruction unless committed.
// Appends are buffered (up to 4 MB); large ones go out without a copy.
// Every failure goes to the caller's `fail` with the step and errno, which
// throws the caller's own error; if it returns, std::system_error is thrown.
class TempFile {
public:
    enum class Step { TargetIsFolder, Create, Write, Chmod, Sync, Close, Rename };
    using Failure = std::function<void(Step step, int error)>;

    TempFile(const std::filesystem::path &target, Failure fail, TempFileOptions options = {});
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    ~TempFile();

    void Append(const void *data, std::size_t size);
    // Leaves `size` bytes to be written later with WriteAt.
    void Skip(std::uint64_t size);
    void WriteAt(std::uint64_t offset, const void *data, std::size_t size);
    std::uint64_t Position() const { return FPosition; }
    // Writes what is buffered, makes a unique temporary readable by all
    // (0644), syncs when durable, renames the file over the target and then
    // syncs the folder when durable.
    void Commit();
    const std::filesystem::path &Path() const { return FPath; }

private:
    void Write(const char *data, std::size_t size);
    void Flush();
    [[noreturn]] void Fail(Step step) const;
    std::filesystem::path FTarget;
    std::filesystem::path FPath;
    Failure FFail;
    bool FDurable;
    bool FUnique;
    Fd FFile;
    std::uint64_t FPosition = 0; // bytes appended, buffered ones included
    std::uint64_t FWritten = 0;  // the file offset: bytes written or skipped
    std::uint64_t FSent = 0;     // bytes before it handed to the disk
    std::string FBuffer;         // appended bytes not yet written
    bool FCommitted = false;
};

} // namespace sysio
