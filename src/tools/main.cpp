// lekmora-index: builds, downloads, refreshes, checks and serves the offline
// index of leaked password hashes. The work is in the library; main wires it.

#include "CommandLine.h"
#include "Interrupt.h"

#include <cstdio>

int main(int argc, char **argv) {
    using namespace indextool;
    const ParseResult parsed = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.invocation) {
        std::fputs(parsed.out.c_str(), stdout);
        std::fputs(parsed.err.c_str(), stderr);
        return parsed.exitCode;
    }
    // Only the password prompt lets Ctrl+C end a read at once.
    InstallInterruptHandlers(parsed.invocation->command == Command::Check);
    return Run(*parsed.invocation);
}
