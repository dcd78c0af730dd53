#pragma once

// The command line of lekmora-index: what it asks for, and running it with
// the exit codes of ToolError.h. main only wires these together; tests call
// them in-process.

#include "Commands.h"
#include "ToolError.h"

#include <optional>
#include <string>
#include <vector>

namespace indextool {

enum class Command { Build, Download, Refresh, Check, Info, Verify, Export, Compact };

// A command line that parsed and passed its checks.
struct Invocation {
    Command command = Command::Build;
    std::filesystem::path index; // the default index of `kind` when none was given
    hashindex::HashKind kind = hashindex::HashKind::Sha1;
    BuildOptions build;                 // build
    FetchOptions fetch;                 // download, refresh
    CheckOptions check;                 // check
    std::filesystem::path exportFolder; // export
    CompactOptions compact;             // compact
};

// What a command line ends in: an invocation to run, or texts to show and
// the exit code to end with (help and version: ExitOk; a usage error: its
// German message on `err`, ExitUsage). No message repeats what was typed.
struct ParseResult {
    std::optional<Invocation> invocation;
    std::string out; // for standard output
    std::string err; // for standard error
    int exitCode = ExitOk;
};

// Parses the arguments after the program's name. The help texts name the
// default index paths as this user's environment makes them. Never throws
// for a bad command line.
ParseResult ParseCommandLine(const std::vector<std::string> &arguments);

// Runs an invocation: makes the folder of a new index (build, download),
// sets up libcurl and runs the command. A failure is printed to standard
// error as "lekmora-index: TEXT" and its exit code returned; nothing throws.
// The interrupt handlers are the caller's to install.
int Run(const Invocation &invocation);

} // namespace indextool
