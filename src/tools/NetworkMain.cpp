// The network program of lekmora-index (installed among the programs users
// do not call): every command, download, refresh and audit by range
// look-ups among them, with libcurl. lekmora-index becomes it with the same
// arguments.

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
    InstallInterruptHandlers(parsed.invocation->command == Command::Check);
    return Run(*parsed.invocation);
}
