#include "IndexPath.h"

#include <cstdlib>

namespace hashindex {

const char *IndexFileName(HashKind kind) {
    return kind == HashKind::Ntlm ? "pwned-ntlm.idx" : "pwned-sha1.idx";
}

std::filesystem::path DefaultIndexPath(HashKind kind) {
    std::filesystem::path dataHome;
    if (const char *xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
        dataHome = xdg;
    else if (const char *home = std::getenv("HOME"); home && *home)
        dataHome = std::filesystem::path(home) / ".local" / "share";
    else
        return {};
    return dataHome / "brenvik-lekmora" / IndexFileName(kind);
}

} // namespace hashindex
