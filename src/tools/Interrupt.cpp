#include "Interrupt.h"

#include "ToolError.h"

#include <csignal>

namespace indextool {

namespace {

// A signal handler can reach nothing else: this flag is the one piece of
// process-wide state of the tool.
volatile std::sig_atomic_t interruptFlag = 0;

extern "C" void RaiseFlag(int) {
    interruptFlag = 1;
}

} // namespace

void InstallInterruptHandlers(bool interruptReads) {
    struct sigaction action {};
    action.sa_handler = RaiseFlag;
    sigemptyset(&action.sa_mask);
    action.sa_flags = interruptReads ? 0 : SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool Interrupted() {
    return interruptFlag != 0;
}

void ThrowIfInterrupted() {
    if (Interrupted())
        throw ToolError(ExitInterrupted, "Abgebrochen.");
}

} // namespace indextool
