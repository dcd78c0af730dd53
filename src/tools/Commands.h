#pragma once

// The commands of lekmora-index. Each prints what it did, returns its exit
// code (ToolError.h) and throws ToolError, hashindex::IndexError (exit code 3)
// or std::filesystem::filesystem_error (3) for a failure; Run (CommandLine.h)
// turns those into messages and exit codes.

#include "HashIndex.h"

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
};
int RunBuild(const BuildOptions &options);

struct FetchOptions {
    std::filesystem::path index;
    std::string base; // empty: the default (refresh: where the index came from)
    hashindex::HashKind kind = hashindex::HashKind::Sha1; // download only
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
// there with the same settings), then write the index. Hours and a million
// requests for the whole list. Throws ToolError(ExitNetwork) when a range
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
int RunVerify(const std::filesystem::path &index);
// Writes every range below prefixLimit (the test seam; all of them
// otherwise) as a file of its own, each by rename.
int RunExport(const std::filesystem::path &index, const std::filesystem::path &folder,
              std::uint32_t prefixLimit = hashindex::PrefixCount);

} // namespace indextool
