// lekmora-index: builds, checks and exports the offline index of leaked
// password hashes, and audits a password manager's export against it; for
// the commands that go to the network it becomes the network program
// (NetworkProgram.h). The work is in the library; main wires it.

#include "CommandLine.h"
#include "Interrupt.h"
#include "NetworkProgram.h"

#include <cstdio>

int main(int argc, char **argv) {
    using namespace indextool;
    const ParseResult parsed = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.invocation) {
        std::fputs(parsed.out.c_str(), stdout);
        std::fputs(parsed.err.c_str(), stderr);
        return parsed.exitCode;
    }
    if (NeedsNetwork(*parsed.invocation))
        return ExecNetworkProgram(argv);
    // Only the password prompt lets Ctrl+C end a read at once.
    InstallInterruptHandlers(parsed.invocation->command == Command::Check);
    return RunOffline(*parsed.invocation);
}
