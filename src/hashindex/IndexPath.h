#pragma once

// Where the index lives when none is named: the one answer the service and
// the index tool both give.

#include "HashIndex.h"

#include <filesystem>

namespace hashindex {

// The index's file name in its folder: "pwned-sha1.idx" or "pwned-ntlm.idx".
const char *IndexFileName(HashKind kind);

// $XDG_DATA_HOME/brenvik-lekmora/<IndexFileName(kind)>, or
// $HOME/.local/share/brenvik-lekmora/... when XDG_DATA_HOME is unset, empty
// or relative (the XDG Base Directory rules ignore a relative value). The
// empty path when HOME is unset or empty too. Reads the environment on each
// call.
std::filesystem::path DefaultIndexPath(HashKind kind);

} // namespace hashindex
