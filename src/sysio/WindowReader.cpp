#include "WindowReader.h"

#include "Mapping.h"

#include <algorithm>
#include <cerrno>

namespace sysio {

WindowReader::WindowReader(const Fd &fd, std::size_t window)
    : FFd(fd)
    , FWindow(std::max<std::size_t>(window, 1)) {}

bool WindowReader::Read(std::uint64_t offset, std::size_t length,
                        std::span<const std::uint8_t> &part) {
    if (offset >= FStart && offset - FStart <= FFilled && length <= FFilled - (offset - FStart)) {
        part = {FBuffer.data() + (offset - FStart), length};
        return true;
    }
    const std::uint64_t page = PageSize();
    const std::uint64_t back = std::min<std::uint64_t>(offset, FWindow / 4);
    const std::uint64_t start = (offset - back) / page * page;
    const std::size_t size = std::max<std::size_t>(FWindow, std::size_t(offset - start) + length);
    FFilled = 0;
    FBuffer.resize(size);
    std::size_t got = 0;
    if (!FFd.ReadUpTo(FBuffer.data(), size, start, got))
        return false;
    // Everything before the new window is behind the reader: out of the cache.
    if (start > FDropped) {
        FFd.DropCached(FDropped, start - FDropped);
        FDropped = start;
    }
    FStart = start;
    FFilled = got;
    if (std::size_t(offset - start) + length > got) {
        errno = 0;
        return false;
    }
    part = {FBuffer.data() + (offset - start), length};
    return true;
}

void WindowReader::Forget() {
    FFilled = 0;
}

} // namespace sysio
