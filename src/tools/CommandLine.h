#pragma once

// The command line of lekmora-index: what it asks for, and running it with
// the exit codes of ToolError.h. The commands that go to the network live in
// a second program (NetworkProgram.h), so the offline ones start without
// libcurl and TLS; main only wires these together; tests call them in-process.

#include "Audit.h"
#include "Commands.h"
#include "ToolError.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace indextool {

enum class Command { Build, Download, Refresh, Check, Info, Verify, Export, Compact, Audit };

// A command line that parsed and passed its checks.
struct Invocation {
    Command command = Command::Build;
    std::filesystem::path index; // the default index of `kind` when none was given
    hashindex::HashKind kind = hashindex::HashKind::Sha1;
    BuildOptions build;                 // build
    FetchOptions fetch;                 // download (keptBits: --compact), refresh
    CheckOptions check;                 // check
    std::filesystem::path exportFolder; // export
    CompactOptions compact;             // compact
    AuditOptions audit;                 // audit (its index: `index`, unless a base is given)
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

// True for what the network program runs: download, refresh, and an audit
// by range look-ups (with a base); an audit against an index needs no network.
bool NeedsNetwork(const Invocation &invocation);

// Makes the folder a new file is to go to (build, download, compact).
void MakeParentFolder(const std::filesystem::path &file);

// Runs a command: a failure is printed to standard error as
// "lekmora-index: TEXT" and its exit code returned; nothing throws.
int RunReported(const std::function<int()> &command);

// Runs an invocation of a command that needs no network (NeedsNetwork is
// false; others end with ExitUsage), making the folder of a new index, with
// RunReported. Needs no libcurl.
int RunOffline(const Invocation &invocation);

// Runs any invocation (in the network program, and in tests): sets up
// libcurl for the network commands. The interrupt handlers are the caller's
// to install, as for RunOffline.
int Run(const Invocation &invocation);

} // namespace indextool
