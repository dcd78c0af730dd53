#pragma once

// Reads a large file in parts, through one buffer, without mapping it: the
// memory it takes stays at its window whatever the file's size.

#include "Fd.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sysio {

// Reads parts of one file through a buffer of `window` bytes. A part inside
// the bytes read last costs no call; any other fills the buffer anew with one
// read, starting a quarter window before the part, so that parts asked for
// nearly in file order (as appended records read back in another order are)
// mostly hit. A part larger than the window grows the buffer to its size.
// What the reader leaves behind going forward is dropped from the system's
// cache (Fd::DropCached): a file read once does not stay in memory. The
// descriptor must outlive the reader. Not thread-safe; never throws but
// bad_alloc.
class WindowReader {
public:
    WindowReader(const Fd &fd, std::size_t window);

    // The `length` bytes at `offset`, valid until the next call. False when
    // the file ends before them (errno 0) or the read fails (errno set).
    bool Read(std::uint64_t offset, std::size_t length, std::span<const std::uint8_t> &part);
    // Forgets the bytes read: the file has changed where they were.
    void Forget();

    // Bytes held in the buffer (its capacity).
    std::size_t Held() const { return FBuffer.capacity(); }

private:
    const Fd &FFd;
    std::size_t FWindow;
    std::vector<std::uint8_t> FBuffer;
    std::uint64_t FStart = 0;   // file offset of FBuffer[0]
    std::size_t FFilled = 0;    // bytes of the file in FBuffer
    std::uint64_t FDropped = 0; // the cache was dropped before this offset
};

} // namespace sysio
