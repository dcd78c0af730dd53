// build: the index from the list as sorted text ("HASH:COUNT" lines), from a
// file or standard input (so an unpacking pipe works); exact, or compact with
// --compact.

#include "Commands.h"
#include "Figures.h"
#include "Interrupt.h"
#include "Progress.h"
#include "ToolError.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace indextool {

namespace {

struct FileClose {
    void operator()(std::FILE *file) const { std::fclose(file); }
};

} // namespace

int RunBuild(const BuildOptions &options) {
    std::unique_ptr<std::FILE, FileClose> opened;
    std::FILE *text = stdin;
    hashindex::SourceInfo source;
    if (options.text == "-") {
        if (::isatty(STDIN_FILENO) == 1)
            throw ToolError(ExitUsage, "Keine Eingabe: eine Textdatei angeben oder die Liste "
                                       "über eine Pipe übergeben.");
        source.origin = "stdin";
    } else {
        opened.reset(std::fopen(options.text.c_str(), "rb"));
        if (!opened)
            throw ToolError(ExitInput, "Die Textdatei ist nicht zu öffnen: " + options.text);
        text = opened.get();
        source.origin = std::filesystem::path(options.text).filename().string();
    }
    std::uint64_t total = 0;
    struct stat info {};
    if (::fstat(::fileno(text), &info) == 0 && S_ISDIR(info.st_mode))
        throw ToolError(ExitInput, "Die Textdatei ist ein Ordner: " + options.text);
    if (S_ISREG(info.st_mode))
        total = std::uint64_t(info.st_size);

    source.createdUnix = std::int64_t(std::time(nullptr));
    Progress progress("Gelesen:", total, Progress::Unit::Bytes);
    hashindex::BuildFromText(
        text, options.index, options.kind, source,
        [&](std::uint64_t bytesRead) {
            // Throwing here unwinds the builder, which removes its
            // temporary file.
            ThrowIfInterrupted();
            progress.Update(bytesRead);
        },
        0, options.keptBits);
    progress.Finish();
    const hashindex::Index index = hashindex::Index::Open(options.index);
    PrintWritten(index, options.index);
    return ExitOk;
}

} // namespace indextool
