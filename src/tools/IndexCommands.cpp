// info, verify and export: commands that only read an index.

#include "Commands.h"
#include "Fd.h"
#include "Interrupt.h"
#include "Progress.h"
#include "Text.h"
#include "ToolError.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <system_error>

namespace indextool {

int RunInfo(const std::filesystem::path &file) {
    const hashindex::Index index = hashindex::Index::Open(file);
    const hashindex::SourceInfo &source = index.Source();
    char created[64] = "unbekannt";
    const auto when = std::time_t(source.createdUnix);
    std::tm utc{};
    if (source.createdUnix > 0 && ::gmtime_r(&when, &utc))
        std::strftime(created, sizeof created, "%d.%m.%Y %H:%M:%S UTC", &utc);
    const std::uint64_t entries = index.EntryCount();
    std::printf("Art: %s\n", index.Kind() == hashindex::HashKind::Ntlm ? "NTLM" : "SHA-1");
    std::printf("Einträge: %s\n", Grouped(entries).c_str());
    std::printf("Quelle: %s\n", source.origin.c_str());
    std::printf("Erstellt: %s\n", created);
    std::printf("Größe: %s (%s Bytes)\n", Size(index.FileSize()).c_str(),
                Grouped(index.FileSize()).c_str());
    if (entries > 0) {
        // Small lists: the 8 MB table of contents dominates; whole bytes then.
        const double perHash = double(index.FileSize()) / double(entries);
        std::printf("Bytes pro Hash: %s\n", perHash < 1000
                                                ? Decimal(perHash, 2).c_str()
                                                : Grouped(std::uint64_t(perHash + 0.5)).c_str());
    }
    return ExitOk;
}

int RunVerify(const std::filesystem::path &file) {
    const hashindex::Index index = hashindex::Index::Open(file);
    if (!index.VerifyChecksum()) {
        std::fputs("lekmora-index: Prüfsumme falsch: die Indexdatei ist beschädigt.\n", stderr);
        return ExitInput;
    }
    std::puts("Prüfsumme in Ordnung.");
    return ExitOk;
}

namespace {

// A temporary file that is removed unless it was renamed to its final name.
class PendingFile {
public:
    explicit PendingFile(std::filesystem::path path)
        : FPath(std::move(path)) {}
    ~PendingFile() {
        if (!FPath.empty())
            ::unlink(FPath.c_str());
    }
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;
    void RenameTo(const std::filesystem::path &target) {
        if (::rename(FPath.c_str(), target.c_str()) != 0)
            ThrowSystemError("Umbenennen fehlgeschlagen (" + target.string() + ")");
        FPath.clear();
    }

private:
    std::filesystem::path FPath;
};

} // namespace

int RunExport(const std::filesystem::path &file, const std::filesystem::path &folder,
              std::uint32_t prefixLimit) {
    const std::uint32_t limit = std::min(prefixLimit, hashindex::PrefixCount);
    const hashindex::Index index = hashindex::Index::Open(file);
    // The NTLM ranges ("?mode=ntlm") get a folder of their own beside the SHA-1 ones.
    const std::filesystem::path target =
        index.Kind() == hashindex::HashKind::Ntlm ? folder / "ntlm" : folder;
    std::error_code error;
    std::filesystem::create_directories(target, error);
    if (error)
        throw ToolError(ExitInput, "Der Ordner lässt sich nicht anlegen: " + target.string() +
                                       ": " + hashindex::SystemErrorText(error.value()));
    Progress progress("Exportiert:", limit, Progress::Unit::Ranges);
    for (std::uint32_t prefix = 0; prefix < limit; ++prefix) {
        if (prefix % 1024 == 0) {
            ThrowIfInterrupted();
            progress.Update(prefix);
        }
        const std::string name = hashindex::PrefixText(prefix);
        const std::string text = index.RangeText(prefix);
        const std::filesystem::path temporary = target / ("." + name + ".tmp");
        PendingFile pending(temporary);
        Fd out = Fd::Open(temporary, O_WRONLY | O_CREAT | O_TRUNC, "Exportdatei");
        out.WriteAll(text.data(), text.size());
        out.Close();
        pending.RenameTo(target / name);
    }
    progress.Update(limit);
    progress.Finish();
    std::printf("Exportiert: %s nach %s\n", Counted(limit, "Bereich", "Bereiche").c_str(),
                target.c_str());
    return ExitOk;
}

} // namespace indextool
