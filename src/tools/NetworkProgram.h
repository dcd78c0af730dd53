#pragma once

// The index tool is two programs: lekmora-index, which users call and which
// runs the offline commands itself without loading libcurl, TLS or proxy
// libraries (a one-off check starts in a few milliseconds), and the network
// program, which has every command and which lekmora-index becomes (exec,
// the same arguments) for download, refresh and an audit by range look-ups
// (NeedsNetwork), so their output, signals and exit codes are its own.

namespace indextool {

// Replaces this process by the network program with the same arguments
// (argv as main got it). The program is looked for only relative to this
// program's own file: installed, in the package's folder of programs users
// do not call (libexec); in the build tree, beside it. Never through PATH or
// the environment. Returns only when that fails: the message printed, with
// its exit code.
int ExecNetworkProgram(char **argv);

} // namespace indextool
