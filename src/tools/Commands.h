#pragma once

// The commands of lekmora-index. Each prints what it did, returns its exit
// code (ToolError.h) and throws ToolError, hashindex::IndexError (exit code 3)
// or std::filesystem::filesystem_error (3) for a failure; Run (CommandLine.h)
// turns those into messages and exit codes.

#include "hashindex/HashIndex.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace indextool {

// The public range API; any server that answers the same way can be named instead.
inline constexpr const char *DefaultBase = "https://api.pwnedpasswords.com/range/";

struct BuildOptions {
    std::filesystem::path index;
    std::string text; // a file, or "-" for standard input
    hashindex::HashKind kind = hashindex::HashKind::Sha1;
    unsigned keptBits = 0; // 0: an exact index; else a compact one keeping these bits
};
int RunBuild(const BuildOptions &options);

// The bits a compact index of the tool keeps after the prefix: a false alarm
// in 4 million (24) to one in 10^12 (40) at today's list.
inline constexpr unsigned ToolKeptBitsMin = 24, ToolKeptBitsMax = 40;

struct CompactOptions {
    std::filesystem::path exact;   // an exact index
    std::filesystem::path compact; // the compact index to write
    unsigned keptBits = hashindex::KeptBitsDefault;
};
// Writes the compact index of an exact one, without the text: the same file
// as `build --compact` from the list the exact index was built from.
int RunCompact(const CompactOptions &options);

struct FetchOptions {
    std::filesystem::path index;
    std::string base; // empty: the default (refresh: where the index came from)
    hashindex::HashKind kind = hashindex::HashKind::Sha1; // download only
    // download only: 0 for an exact index, else a compact one keeping this
    // many bits after the prefix (refresh keeps the form of the index it renews)
    unsigned keptBits = 0;
    int parallel = 64;
    int tries = 10;
    int stallSeconds = 30;
    int connectSeconds = 30;
    std::string caFile;
    // The test seam (no option sets it): fetch the ranges below this one only
    // (1 to PrefixCount), leave the others empty, or as they were for refresh.
    std::uint32_t prefixLimit = hashindex::PrefixCount;
};
// Fetch every range into the work folder INDEX.part (continuing a run left
// there with the same settings, form and kept bits), then write the index:
// download an exact or (keptBits) a compact one, refresh one of the form and
// bits of the index it renews. Hours and a million requests for the whole
// list. A keptBits outside hashindex::KeptBitsMin..Max throws
// ToolError(ExitUsage) before anything is fetched. Throws ToolError(ExitNetwork) when a range
// fails for good; the work folder stays for the next call.
int RunDownload(const FetchOptions &options);
int RunRefresh(const FetchOptions &options);

struct CheckOptions {
    std::filesystem::path index;
    std::string hash;  // a hex digest given on the command line, or empty
    std::string batch; // a file of passwords or digests, "-" for standard input, or empty
};
int RunCheck(const CheckOptions &options);

int RunInfo(const std::filesystem::path &index);
// The line that says a new index is written: its path, entries and (compact) merged ones.
void PrintWritten(const hashindex::Index &index, const std::filesystem::path &file);
int RunVerify(const std::filesystem::path &index);
// Writes every range below prefixLimit (the test seam; all of them
// otherwise) as a file of its own, each by rename.
int RunExport(const std::filesystem::path &index, const std::filesystem::path &folder,
              std::uint32_t prefixLimit = hashindex::PrefixCount);

} // namespace indextool
