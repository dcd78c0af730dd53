// check: is a password (or its digest) in the list? The password is read
// from the terminal without echo or from a pipe, digested at once and wiped;
// it is never printed, logged or written anywhere.

#include "Commands.h"
#include "Figures.h"
#include "Secret.h"
#include "ToolError.h"

#include "hashindex/Digest.h"
#include "sysio/Fd.h"

#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace indextool {

namespace {

std::size_t DigestDigits(hashindex::HashKind kind) {
    return hashindex::HashBytes(kind) * 2;
}

const char *KindText(hashindex::HashKind kind) {
    return kind == hashindex::HashKind::Ntlm ? "NTLM" : "SHA-1";
}

// A line that is a whole digest of the index's kind.
bool ParseDigest(std::string_view text, hashindex::HashKind kind, hashindex::Hash &hash) {
    return text.size() == DigestDigits(kind) && hashindex::ParseHex(text, text.size(), hash);
}

// Wipes a digest when it goes: it stands for the password.
struct DigestHolder {
    hashindex::Hash hash{};
    ~DigestHolder() { Wipe(hash.data(), hash.size()); }
};

std::string FoundText(std::uint64_t count) {
    return "Gefunden: " + Grouped(count) + "-mal in bekannten Datenlecks.";
}

int CheckOne(const hashindex::Index &index, const CheckOptions &options) {
    const hashindex::HashKind kind = index.Kind();
    DigestHolder digest;
    if (!options.hash.empty()) {
        if (!ParseDigest(options.hash, kind, digest.hash))
            throw ToolError(ExitUsage,
                            std::string("Kein gültiger ") + KindText(kind) +
                                "-Hash: erwartet werden " + std::to_string(DigestDigits(kind)) +
                                " Hexziffern. Ein Passwort nie als Argument angeben, sondern "
                                "eintippen oder über eine Pipe übergeben.");
    } else {
        const bool terminal = ::isatty(STDIN_FILENO) == 1;
        LineReader reader(STDIN_FILENO, 4096);
        std::optional<LineReader::Line> line;
        {
            std::optional<EchoOff> quiet;
            if (terminal) {
                quiet.emplace(STDIN_FILENO);
                std::fputs("Passwort: ", stderr);
                std::fflush(stderr);
            }
            try {
                line = reader.Next();
            } catch (...) {
                if (terminal)
                    std::fputs("\n", stderr); // the prompt's line ends before the message
                throw;
            }
            if (terminal)
                std::fputs("\n", stderr);
        }
        if (!line || line->text.empty())
            throw ToolError(ExitInput, "Kein Passwort eingegeben.");
        if (line->tooLong)
            throw ToolError(ExitInput, "Das Passwort ist zu lang.");
        if (!hashindex::DigestOf(kind, line->text, digest.hash))
            throw ToolError(ExitInput, "Das Passwort ist kein gültiges UTF-8.");
    }
    const std::optional<std::uint64_t> count = index.Lookup(digest.hash);
    if (!count) {
        std::puts("Nicht gefunden.");
        return ExitOk;
    }
    std::puts(FoundText(*count).c_str());
    return ExitFound;
}

int CheckBatch(const hashindex::Index &index, const CheckOptions &options) {
    const hashindex::HashKind kind = index.Kind();
    sysio::Fd file;
    int fd = STDIN_FILENO;
    if (options.batch != "-") {
        file = sysio::Fd::Open(options.batch, O_RDONLY);
        if (!file.Valid())
            ThrowSystemError("Die Liste lässt sich nicht öffnen: " + options.batch);
        fd = file.Get();
    }
    LineReader reader(fd, 4096);
    std::uint64_t lineNumber = 0, checked = 0, found = 0, skipped = 0;
    while (const std::optional<LineReader::Line> line = reader.Next()) {
        ++lineNumber;
        if (line->text.empty())
            continue;
        if (line->tooLong) {
            ++skipped;
            continue;
        }
        DigestHolder digest;
        if (!ParseDigest(line->text, kind, digest.hash) &&
            !hashindex::DigestOf(kind, line->text, digest.hash)) {
            ++skipped; // not UTF-8, so no NTLM digest
            continue;
        }
        ++checked;
        if (const auto count = index.Lookup(digest.hash)) {
            ++found;
            std::printf("Zeile %s: gefunden (%s-mal)\n", Grouped(lineNumber).c_str(),
                        Grouped(*count).c_str());
        }
    }
    std::printf("Geprüft: %s, gefunden: %s, nicht gefunden: %s", Grouped(checked).c_str(),
                Grouped(found).c_str(), Grouped(checked - found).c_str());
    if (skipped > 0)
        std::printf(", übersprungen (zu lang oder kein UTF-8): %s", Grouped(skipped).c_str());
    std::puts("");
    return found > 0 ? ExitFound : ExitOk;
}

} // namespace

int RunCheck(const CheckOptions &options) {
    const hashindex::Index index = hashindex::Index::Open(options.index);
    return options.batch.empty() ? CheckOne(index, options) : CheckBatch(index, options);
}

} // namespace indextool
