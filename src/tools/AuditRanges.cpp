// audit without an index: range look-ups through the fetcher of downloads
// (retries, back-off, Retry-After; none for a refusal the server marks as
// lasting), each range once, with padding asked, so that only five hex digits
// of a digest leave the machine and the answer's size tells little. In the
// network program only: it needs libcurl.

#include "Audit.h"
#include "AuditEntries.h"

#include "Progress.h"
#include "RangeFetcher.h"
#include "ToolError.h"

#include "hashindex/Digest.h"
#include "hashindex/HashIndex.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace indextool {

namespace {

using audit::Candidate;
using audit::Candidates;
using audit::Tally;

FetchSettings SettingsOf(const AuditOptions &options) {
    FetchSettings settings;
    settings.base = options.base;
    settings.kind = hashindex::HashKind::Sha1;
    settings.parallel = options.parallel;
    settings.maxTries = options.tries;
    // Someone waits at the terminal: shorter pauses than a download's.
    settings.maxBackoff = std::chrono::seconds(8);
    settings.longestRetryAfter = std::chrono::seconds(60);
    settings.maxBody = 4 * 1024 * 1024;
    settings.requestHeaders = {"Add-Padding: true"};
    settings.transport.connectTimeoutMs = long(options.connectSeconds) * 1000;
    settings.transport.stallSeconds = options.stallSeconds;
    return settings;
}

// The text of a server's answer as the audit shows it: safe for a terminal,
// and every run of five hex digits or more left out, so that it cannot repeat
// a prefix (or a digest) it was asked for.
std::string ShownServerText(const std::string &text) {
    const auto hex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    };
    const std::string safe = audit::ShownText(text);
    std::string shown;
    for (std::size_t at = 0; at < safe.size();) {
        std::size_t end = at;
        while (end < safe.size() && hex(safe[end]))
            ++end;
        if (end == at)
            shown += safe[end++];
        else
            shown += end - at >= 5 ? std::string("…") : safe.substr(at, end - at);
        at = end;
    }
    const std::size_t first = shown.find_first_not_of(' ');
    return first == std::string::npos
               ? std::string()
               : shown.substr(first, shown.find_last_not_of(' ') + 1 - first);
}

// A range base that will never answer ranges (a local service with a compact
// index): its own words, and the way that works with such an index.
std::string LastingMessage(const FetchFailure &failure) {
    std::string message =
        "Der Server liefert keine Bereiche, auch nicht bei einem neuen Versuch (" +
        failure.Reason() + ").";
    if (const std::string text = ShownServerText(failure.ServerText()); !text.empty())
        message += " Er meldet: „" + text + "“";
    return message + " Prüfen Sie den Export stattdessen ohne Bereichsabfragen gegen die "
                     "Indexdatei des Dienstes, das geht auch mit einem kompakten Index: "
                     "lekmora-index audit EXPORT -i INDEX.";
}

// Every digest is kept until its range has come; each range is fetched once
// and its answer looked in for all of them.
Tally AuditWithRanges(ExportReader &reader, RangeFetcher &fetcher, Candidates &found) {
    Candidates checked;
    const Tally tally = audit::ReadExport(reader, [&](const ExportEntry &entry) {
        Candidate &candidate = checked.Add();
        hashindex::DigestOf(hashindex::HashKind::Sha1, entry.password, candidate.digest);
        audit::Describe(candidate, entry);
        return true;
    });
    std::map<std::uint32_t, std::vector<Candidate *>> waiting;
    for (Candidate &candidate : checked.Items())
        waiting[hashindex::PrefixOf(candidate.digest)].push_back(&candidate);
    std::vector<std::uint32_t> prefixes;
    for (const auto &[prefix, candidates] : waiting)
        prefixes.push_back(prefix);

    const auto sink = [&](const FetchedRange &answer) {
        std::vector<hashindex::Entry> entries;
        try {
            entries =
                hashindex::ParseRangeText(answer.body, answer.prefix, hashindex::HashKind::Sha1);
        } catch (const hashindex::IndexError &) {
            // Not tried again: a base that answers with something else (a web
            // page) would answer so every time. Its text is not repeated: it
            // may quote the answer's lines.
            throw ToolError(ExitNetwork, "Der Server gab auf eine Bereichsabfrage keine "
                                         "Bereichsliste zurück. Ist die Basisadresse richtig?");
        }
        for (Candidate *candidate : waiting.at(answer.prefix)) {
            const auto at =
                std::lower_bound(entries.begin(), entries.end(), candidate->digest,
                                 [](const hashindex::Entry &entry, const hashindex::Hash &hash) {
                                     return entry.hash < hash;
                                 });
            if (at != entries.end() && at->hash == candidate->digest)
                candidate->count = at->count;
        }
    };
    if (!prefixes.empty()) {
        Progress progress("Bereiche", prefixes.size(), Progress::Unit::Ranges);
        try {
            fetcher.Run(
                prefixes, {}, sink, [&](std::uint64_t finished) { progress.Update(finished); },
                progress);
        } catch (const FetchFailure &failure) {
            if (failure.Lasting())
                throw ToolError(ExitNetwork, LastingMessage(failure));
            throw ToolError(ExitNetwork,
                            "Eine Bereichsabfrage schlug fehl (" + failure.Reason() + ").");
        }
        progress.Finish();
    }
    for (const Candidate &candidate : checked.Items()) {
        if (candidate.count > 0)
            found.Add() = candidate;
    }
    return tally;
}

} // namespace

int RunAudit(const AuditOptions &options) {
    if (options.base.empty())
        return RunIndexAudit(options);
    RangeFetcher fetcher(SettingsOf(options)); // refuses a base that is no http(s) address
    return audit::RunAuditWith(options.file, [&](ExportReader &reader, Candidates &found) {
        return AuditWithRanges(reader, fetcher, found);
    });
}

} // namespace indextool
