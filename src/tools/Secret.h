#pragma once

// Holding a password: one fixed buffer that never reallocates (so no stray
// copy is left in freed memory) and is wiped when it goes; line-wise reading
// straight from a file descriptor (no stdio buffer keeps a copy); the
// terminal's echo off for the time of a prompt.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <termios.h>

namespace indextool {

class LineReader {
public:
    // Lines longer than `capacity` bytes are reported as too long and skipped.
    explicit LineReader(int fd, std::size_t capacity = 64 * 1024);
    ~LineReader();
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    struct Line {
        std::string_view text; // without the line break (LF or CRLF); valid until the next call
        bool tooLong = false;
    };
    // The next line, or nothing at the end of the input. Throws ToolError when
    // reading fails or the tool is interrupted.
    std::optional<Line> Next();

private:
    bool Fill();

    int FFd;
    std::size_t FCapacity;
    std::unique_ptr<char[]> FBuffer;
    std::size_t FBegin = 0;
    std::size_t FEnd = 0;
    bool FEof = false;
};

// Turns the echo of a terminal off and restores it when it goes.
class EchoOff {
public:
    explicit EchoOff(int fd);
    ~EchoOff();
    EchoOff(const EchoOff &) = delete;
    EchoOff &operator=(const EchoOff &) = delete;

private:
    int FFd;
    termios FSaved{};
    bool FChanged = false;
};

// Overwrites memory in a way the compiler keeps.
void Wipe(void *data, std::size_t size);

} // namespace indextool
