#pragma once

// Ctrl+C and SIGTERM only raise a flag that the long loops poll, so every
// command ends through its destructors: temporary files are removed, the
// terminal gets its echo back, the journal is flushed.

namespace indextool {

// interruptReads: a blocking read ends with EINTR (for a prompt); otherwise
// reads go on (so stdio never takes an interrupted read for the end of input)
// and the flag is seen at the next poll.
void InstallInterruptHandlers(bool interruptReads);
bool Interrupted();
// Throws ToolError(ExitInterrupted) once the flag is up.
void ThrowIfInterrupted();

} // namespace indextool
