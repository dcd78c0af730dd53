#include "NetworkProgram.h"

#include "ToolError.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace indextool {

namespace {

// The file of the running program, as the kernel has it (not argv[0], which
// the caller chooses).
std::filesystem::path OwnProgram() {
    std::string path(PATH_MAX, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || std::size_t(length) >= path.size())
        return {};
    path.resize(std::size_t(length));
    return path;
}

} // namespace

int ExecNetworkProgram(char **argv) {
    const std::filesystem::path own = OwnProgram();
    if (own.empty()) {
        std::fprintf(stderr, "lekmora-index: Der eigene Programmpfad ist nicht zu ermitteln: %s\n",
                     sysio::SystemErrorText(errno).c_str());
        return ExitInput;
    }
    const std::filesystem::path folder = own.parent_path();
    const std::filesystem::path installed =
        folder / LEKMORA_NETWORK_PROGRAM_DIR / LEKMORA_NETWORK_PROGRAM;
    for (const std::filesystem::path &program : {installed, folder / LEKMORA_NETWORK_PROGRAM}) {
        ::execv(program.c_str(), argv);
        if (errno != ENOENT) {
            std::fprintf(stderr, "lekmora-index: %s lässt sich nicht starten: %s\n",
                         program.c_str(), sysio::SystemErrorText(errno).c_str());
            return ExitInput;
        }
    }
    std::fprintf(stderr,
                 "lekmora-index: Für download, refresh und audit --base fehlt das Programm %s; die "
                 "Installation ist unvollständig.\n",
                 installed.lexically_normal().c_str());
    return ExitInput;
}

} // namespace indextool
