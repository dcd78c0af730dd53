#include "Secret.h"

#include "Interrupt.h"
#include "ToolError.h"
#include "hashindex/Digest.h"
#include "hashindex/HashIndex.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace indextool {

void Wipe(void *data, std::size_t size) {
    hashindex::Wipe(data, size);
}

LineReader::LineReader(int fd, std::size_t capacity)
    : FFd(fd)
    , FCapacity(capacity)
    , FBuffer(std::make_unique<char[]>(capacity)) {}

LineReader::~LineReader() {
    Wipe(FBuffer.get(), FCapacity);
}

bool LineReader::Fill() {
    if (FEof)
        return false;
    if (FBegin > 0) {
        std::memmove(FBuffer.get(), FBuffer.get() + FBegin, FEnd - FBegin);
        Wipe(FBuffer.get() + (FEnd - FBegin), FBegin);
        FEnd -= FBegin;
        FBegin = 0;
    }
    for (;;) {
        const ssize_t got = ::read(FFd, FBuffer.get() + FEnd, FCapacity - FEnd);
        if (got > 0) {
            FEnd += std::size_t(got);
            return true;
        }
        if (got == 0) {
            FEof = true;
            return false;
        }
        if (errno == EINTR) {
            ThrowIfInterrupted();
            continue;
        }
        throw ToolError(ExitInput,
                        "Die Eingabe lässt sich nicht lesen: " + sysio::SystemErrorText(errno));
    }
}

std::optional<LineReader::Line> LineReader::Next() {
    bool skipping = false; // inside a line that did not fit
    std::size_t searched = FBegin;
    for (;;) {
        const char *start = FBuffer.get() + searched;
        const auto *newline = static_cast<const char *>(std::memchr(start, '\n', FEnd - searched));
        if (newline) {
            const auto end = std::size_t(newline - FBuffer.get());
            std::string_view text(FBuffer.get() + FBegin, end - FBegin);
            FBegin = end + 1;
            if (skipping)
                return Line{{}, true};
            if (!text.empty() && text.back() == '\r')
                text.remove_suffix(1);
            return Line{text, false};
        }
        if (FEnd - FBegin == FCapacity) {
            // The line does not fit: drop what there is and look for its end.
            Wipe(FBuffer.get(), FCapacity);
            FBegin = FEnd = 0;
            skipping = true;
        }
        const std::size_t kept = FEnd - FBegin;
        if (!Fill()) {
            if (FEnd == FBegin)
                return skipping ? std::optional<Line>(Line{{}, true}) : std::nullopt;
            std::string_view text(FBuffer.get() + FBegin, FEnd - FBegin);
            FBegin = FEnd;
            if (skipping)
                return Line{{}, true};
            if (!text.empty() && text.back() == '\r')
                text.remove_suffix(1);
            return Line{text, false};
        }
        searched = kept; // Fill moved the unread part to the front
    }
}

EchoOff::EchoOff(int fd)
    : FFd(fd) {
    if (::tcgetattr(fd, &FSaved) != 0)
        return;
    termios quiet = FSaved;
    quiet.c_lflag &= tcflag_t(~(ECHO | ECHONL));
    quiet.c_lflag |= ICANON;
    FChanged = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
}

EchoOff::~EchoOff() {
    if (FChanged)
        ::tcsetattr(FFd, TCSAFLUSH, &FSaved);
}

} // namespace indextool
