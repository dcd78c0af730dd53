#pragma once

// The index's words for the file layer of sysio: an index file mapped for
// reading and a new index file written beside the old one, whose failures
// are IndexError with German texts naming the file. Internal.

#include "sysio/Mapping.h"
#include "sysio/TempFile.h"

#include <filesystem>

namespace hashindex::file {

// Maps the whole index file (sysio::Mapping::Open). Throws IndexError naming
// the file when it cannot be opened, is no regular file or cannot be mapped.
sysio::Mapping MapIndex(const std::filesystem::path &file);

// A new index file beside `target`, renamed over it by Commit (see
// sysio::TempFile); every failure throws IndexError naming `target`.
class TempFile : public sysio::TempFile {
public:
    explicit TempFile(const std::filesystem::path &target);
};

} // namespace hashindex::file
