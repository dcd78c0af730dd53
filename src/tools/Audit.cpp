// audit against an index, and what both ways of an audit share: reading
// the export, what the report shows of an entry, and the report. Each
// password is digested as soon as its entry is read, and its buffer wiped;
// the digests (which stand for the passwords) are kept only as long as the
// look-ups and the grouping need them, and wiped then. Nothing of the export
// is written anywhere, and the output names entries, never passwords.

#include "Audit.h"
#include "AuditEntries.h"

#include "Commands.h"
#include "ExportReader.h"
#include "Figures.h"
#include "Secret.h"
#include "ToolError.h"

#include "hashindex/Digest.h"
#include "hashindex/HashIndex.h"
#include "sysio/Fd.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <unistd.h>
#include <vector>

namespace indextool {

namespace audit {

Candidates::~Candidates() {
    for (Candidate &candidate : FItems)
        Wipe(candidate.digest.data(), candidate.digest.size());
}

std::string ShownText(std::string text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) {
            text[i] = ' ';
        } else if (byte == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            text[i] = ' ';
            text[i + 1] = ' ';
        }
    }
    return text;
}

namespace {

// A field as the terminal shows it (ShownText); a field that holds the
// entry's own password (a user name "admin" with the password "admin") is
// not shown.
std::string ShownField(const std::string &field, std::string_view password) {
    if (!password.empty() && field.find(password) != std::string::npos)
        return "(enthält das Passwort)";
    return ShownText(field);
}

sysio::Fd OpenExport(const std::string &file) {
    if (file == "-")
        return {};
    sysio::Fd fd = sysio::Fd::Open(file, O_RDONLY);
    if (!fd.Valid())
        ThrowSystemError("Die Exportdatei lässt sich nicht öffnen: " + file);
    return fd;
}

// Entries that share one password, most often seen first; within a group,
// as in the file.
std::vector<std::vector<const Candidate *>> SharedPasswordGroups(Candidates &found) {
    std::vector<const Candidate *> sorted;
    for (const Candidate &candidate : found.Items())
        sorted.push_back(&candidate);
    std::sort(sorted.begin(), sorted.end(), [](const Candidate *a, const Candidate *b) {
        return a->digest != b->digest ? a->digest < b->digest : a->line < b->line;
    });
    std::vector<std::vector<const Candidate *>> groups;
    for (const Candidate *candidate : sorted) {
        if (groups.empty() || groups.back().front()->digest != candidate->digest)
            groups.emplace_back();
        groups.back().push_back(candidate);
    }
    std::sort(groups.begin(), groups.end(), [](const auto &a, const auto &b) {
        return a.front()->count != b.front()->count ? a.front()->count > b.front()->count
                                                    : a.front()->line < b.front()->line;
    });
    return groups;
}

std::string EntryText(const Candidate &candidate) {
    std::string text;
    for (const std::string &part : {candidate.title, candidate.address})
        if (!part.empty())
            text += (text.empty() ? "" : " – ") + part;
    if (!candidate.user.empty())
        text += (text.empty() ? "" : " – ") + std::string("Benutzer: ") + candidate.user;
    if (text.empty())
        text =
            "(Eintrag ohne Titel, Adresse und Benutzer in Zeile " + Grouped(candidate.line) + ")";
    return text;
}

void Report(ExportFormat format, Candidates &found, const Tally &tally) {
    std::printf("Export von %s.\n\n", FormatName(format));
    const auto groups = SharedPasswordGroups(found);
    if (groups.empty()) {
        std::puts("Keines der Passwörter steht in der Liste.");
    } else {
        std::puts("Diese Einträge haben ein Passwort aus bekannten Datenlecks (das häufigste "
                  "zuerst):");
        for (const auto &group : groups) {
            const std::string seen = Grouped(group.front()->count) + "-mal";
            if (group.size() == 1)
                std::printf("  %s:\n", seen.c_str());
            else
                std::printf("  %s, gleiches Passwort bei %s Einträgen:\n", seen.c_str(),
                            Grouped(group.size()).c_str());
            for (const Candidate *candidate : group)
                std::printf("      %s\n", EntryText(*candidate).c_str());
        }
    }
    std::printf("\nGeprüft: %s, in der Liste: %s, leer: %s", Grouped(tally.checked).c_str(),
                Grouped(found.Items().size()).c_str(), Grouped(tally.empty).c_str());
    if (tally.skipped > 0)
        std::printf(", übersprungen (zu lang oder kein UTF-8): %s", Grouped(tally.skipped).c_str());
    std::puts("");
    if (!groups.empty())
        std::puts("Diese Passwörter kennen Angreifer: bitte ändern, für jedes Konto ein eigenes.");
    std::puts("Die Exportdatei enthält alle Passwörter im Klartext: bitte jetzt löschen (etwa "
              "mit „shred -u DATEI“), auch aus dem Papierkorb und aus Sicherungen.");
}

} // namespace

void Describe(Candidate &candidate, const ExportEntry &entry) {
    candidate.line = entry.line;
    candidate.title = ShownField(entry.title, entry.password);
    candidate.address = ShownField(entry.address, entry.password);
    candidate.user = ShownField(entry.user, entry.password);
}

Tally ReadExport(ExportReader &reader, const CheckEntry &check) {
    Tally tally;
    while (const ExportEntry *entry = reader.Next()) {
        if (entry->passwordTooLong) {
            ++tally.skipped;
        } else if (entry->password.empty()) {
            ++tally.empty;
        } else if (check(*entry)) {
            ++tally.checked;
        } else {
            ++tally.skipped;
        }
    }
    return tally;
}

int RunAuditWith(const std::string &file, const LookUp &lookUp) {
    const sysio::Fd fd = OpenExport(file);
    ExportReader reader(fd.Valid() ? fd.Get() : STDIN_FILENO);
    Candidates found;
    const Tally tally = lookUp(reader, found);
    Report(reader.Format(), found, tally);
    return found.Items().empty() ? ExitOk : ExitFound;
}

} // namespace audit

namespace {

using audit::Candidate;
using audit::Candidates;
using audit::Tally;

// With an index: each password is looked up as it is read, and only the
// entries found are kept.
Tally AuditWithIndex(ExportReader &reader, const std::filesystem::path &path, Candidates &found) {
    std::error_code error; // a path that cannot be looked at is left to Open to report
    if (!std::filesystem::exists(path, error) && !error)
        throw ToolError(ExitInput,
                        "Kein Index unter " + path.string() +
                            ". Einen mit „lekmora-index download“ laden, oder ohne Index über "
                            "Bereichsabfragen prüfen: --base " +
                            LocalServiceBase + " (der lokale Dienst) oder --base " + DefaultBase +
                            ".");
    const hashindex::Index index = hashindex::Index::Open(path);
    const hashindex::HashKind kind = index.Kind();
    return audit::ReadExport(reader, [&](const ExportEntry &entry) {
        hashindex::Hash digest{};
        const bool digested = hashindex::DigestOf(kind, entry.password, digest);
        std::optional<std::uint64_t> count;
        if (digested)
            count = index.Lookup(digest);
        if (count) {
            Candidate &candidate = found.Add();
            candidate.digest = digest;
            candidate.count = *count;
            audit::Describe(candidate, entry);
        }
        Wipe(digest.data(), digest.size());
        return digested;
    });
}

} // namespace

int RunIndexAudit(const AuditOptions &options) {
    return audit::RunAuditWith(options.file, [&](ExportReader &reader, audit::Candidates &found) {
        return AuditWithIndex(reader, options.index, found);
    });
}

} // namespace indextool
