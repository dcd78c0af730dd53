#include "Interrupt.h"

#include "ToolError.h"

#include <atomic>
#include <csignal>

namespace indextool {

namespace {

// A signal handler can reach nothing else: this flag is the one piece of
// process-wide state of the tool. The text builder's worker threads poll it
// too, so it is an atomic (a volatile sig_atomic_t is safe only for the
// thread the handler interrupted); a lock-free one, since a handler may not
// wait for a lock.
std::atomic<bool> interruptFlag{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void RaiseFlag(int) {
    interruptFlag.store(true, std::memory_order_relaxed);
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
    // Relaxed: the flag guards no other data, and a poll seeing it a little
    // late only ends the loop one step later.
    return interruptFlag.load(std::memory_order_relaxed);
}

void ThrowIfInterrupted() {
    if (Interrupted())
        throw ToolError(ExitInterrupted, "Abgebrochen.");
}

} // namespace indextool
