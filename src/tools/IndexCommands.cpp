// info, verify and export: commands that only read an index.

#include "Commands.h"
#include "Figures.h"
#include "Interrupt.h"
#include "Progress.h"
#include "ToolError.h"

#include "sysio/TempFile.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <system_error>

namespace indextool {

namespace {

// 2.2e-8 → "2,2·10^-8 (etwa 1 zu 45.035.996)"
std::string RateText(double rate) {
    if (rate <= 0)
        return "0";
    int exponent = int(std::floor(std::log10(rate)));
    double mantissa = rate / std::pow(10.0, exponent);
    if (mantissa >= 9.95) // would print as "10,0"
        mantissa /= 10, ++exponent;
    const std::string scaled = exponent == 0
                                   ? Decimal(mantissa, 1)
                                   : Decimal(mantissa, 1) + "·10^" + std::to_string(exponent);
    return scaled + " (etwa 1 zu " + Grouped(std::uint64_t(std::llround(1 / rate))) + ")";
}

} // namespace

void PrintWritten(const hashindex::Index &index, const std::filesystem::path &file) {
    if (index.Form() == hashindex::IndexForm::Exact) {
        std::printf("Index geschrieben: %s (%s)\n", file.c_str(),
                    Counted(index.EntryCount(), "Eintrag", "Einträge").c_str());
        return;
    }
    std::printf("Kompakter Index geschrieben: %s (%s, %s zusammengelegt)\n", file.c_str(),
                Counted(index.EntryCount(), "Eintrag", "Einträge").c_str(),
                Grouped(index.MergedCount()).c_str());
}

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
    if (index.Form() == hashindex::IndexForm::Exact) {
        std::puts("Index: genau (ganze Hashes, keine Fehlalarme)");
    } else {
        std::printf("Index: kompakt (%u Bits je Hash nach dem Präfix)\n", index.KeptBits());
        std::printf("Zusammengelegt: %s (Hashes, die in allen behaltenen Bits gleich sind; "
                    "jeder mit der größeren Anzahl)\n",
                    Counted(index.MergedCount(), "Eintrag", "Einträge").c_str());
        std::printf("Fehlalarmrate: %s, so oft gilt ein Hash, der nicht in der Liste steht, "
                    "als gefunden\n",
                    RateText(index.FalseAlarmRate()).c_str());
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

// Writes one range file by way of ".NAME.tmp" and a rename, so a reader of
// the folder never sees half a range. Not synced: an export interrupted by a
// power cut is simply run again.
void WriteRangeFile(const std::filesystem::path &target, const std::string &text) {
    using Step = sysio::TempFile::Step;
    const std::filesystem::path temporary =
        target.parent_path() / ("." + target.filename().string() + ".tmp");
    sysio::TempFile file(
        target,
        [&](Step step, int error) {
            errno = error;
            switch (step) {
            case Step::Write:
                ThrowSystemError("Schreiben fehlgeschlagen");
            case Step::Close:
                ThrowSystemError("Schließen fehlgeschlagen");
            case Step::Rename:
                ThrowSystemError("Umbenennen fehlgeschlagen (" + target.string() + ")");
            default:
                ThrowSystemError("Exportdatei lässt sich nicht öffnen: " + temporary.string());
            }
        },
        {.temporary = temporary, .durable = false});
    file.Append(text.data(), text.size());
    file.Commit();
}

} // namespace

int RunExport(const std::filesystem::path &file, const std::filesystem::path &folder,
              std::uint32_t prefixLimit) {
    const std::uint32_t limit = std::min(prefixLimit, hashindex::PrefixCount);
    const hashindex::Index index = hashindex::Index::Open(file);
    if (index.Form() != hashindex::IndexForm::Exact)
        throw ToolError(ExitInput, "Ein kompakter Index enthält keine ganzen Hashes und lässt "
                                   "sich nicht exportieren; dafür einen genauen Index nehmen.");
    // The NTLM ranges ("?mode=ntlm") get a folder of their own beside the SHA-1 ones.
    const std::filesystem::path target =
        index.Kind() == hashindex::HashKind::Ntlm ? folder / "ntlm" : folder;
    std::error_code error;
    std::filesystem::create_directories(target, error);
    if (error)
        throw ToolError(ExitInput, "Der Ordner lässt sich nicht anlegen: " + target.string() +
                                       ": " + sysio::SystemErrorText(error.value()));
    Progress progress("Exportiert:", limit, Progress::Unit::Ranges);
    for (std::uint32_t prefix = 0; prefix < limit; ++prefix) {
        if (prefix % 1024 == 0) {
            ThrowIfInterrupted();
            progress.Update(prefix);
        }
        const std::string name = hashindex::PrefixText(prefix);
        const std::string text = index.RangeText(prefix);
        WriteRangeFile(target / name, text);
    }
    progress.Update(limit);
    progress.Finish();
    std::printf("Exportiert: %s nach %s\n", Counted(limit, "Bereich", "Bereiche").c_str(),
                target.c_str());
    return ExitOk;
}

} // namespace indextool
