#pragma once

// The commands of lekmora-index. Each returns its exit code or throws
// ToolError (or hashindex::IndexError, which means exit code 3).

#include "HashIndex.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace indextool {

// The public range API; any server that answers the same way can be named instead.
inline constexpr const char *DefaultBase = "https://api.pwnedpasswords.com/range/";

// $XDG_DATA_HOME/brenvik-lekmora/pwned-sha1.idx (or pwned-ntlm.idx).
std::filesystem::path DefaultIndexPath(hashindex::HashKind kind);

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
    std::uint32_t prefixLimit = hashindex::PrefixCount; // tests fetch fewer ranges
};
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
// prefixLimit: only for tests, which export the first ranges only.
int RunExport(const std::filesystem::path &index, const std::filesystem::path &folder,
              std::uint32_t prefixLimit = hashindex::PrefixCount);

} // namespace indextool
