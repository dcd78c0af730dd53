#pragma once

// How the index tool ends: every failure carries its exit code and a German
// message for the user.

#include "sysio/SystemErrorText.h"

#include <cerrno>
#include <stdexcept>
#include <string>

namespace indextool {

enum ExitCode : int {
    ExitOk = 0,      // done; for check: not in the list
    ExitFound = 1,   // check: the password is in the list
    ExitUsage = 2,   // wrong command line
    ExitInput = 3,   // bad input, index or work folder; disk errors
    ExitNetwork = 4, // a range could not be fetched
    ExitInterrupted = 130,
};

class ToolError : public std::runtime_error {
public:
    ToolError(ExitCode code, const std::string &message)
        : std::runtime_error(message)
        , FCode(code) {}
    ExitCode Code() const { return FCode; }

private:
    ExitCode FCode;
};

// Throws ToolError with exit code 3 and "<what>: <why>", the German text of errno.
[[noreturn]] inline void ThrowSystemError(const std::string &what) {
    throw ToolError(ExitInput, what + ": " + sysio::SystemErrorText(errno));
}

} // namespace indextool
