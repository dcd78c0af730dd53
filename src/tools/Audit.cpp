// audit: the passwords of a password manager's export against the list.
// Each password is digested as soon as its entry is read, and its buffer
// wiped; the digests (which stand for the passwords) are kept only as long
// as the look-ups and the grouping need them, and wiped then. Nothing of the
// export is written anywhere, and the output names entries, never passwords.

#include "Audit.h"

#include "Commands.h"
#include "ExportReader.h"
#include "Figures.h"
#include "Interrupt.h"
#include "Progress.h"
#include "RangeFetcher.h"
#include "Secret.h"
#include "ToolError.h"

#include "hashindex/Digest.h"
#include "hashindex/HashIndex.h"
#include "http/MultiDriver.h"
#include "sysio/Fd.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <map>
#include <random>
#include <unistd.h>
#include <vector>

namespace indextool {

namespace {

using Clock = std::chrono::steady_clock;

// An entry whose password was checked, as the report shows it.
struct Candidate {
    hashindex::Hash digest{};
    std::uint64_t count = 0; // 0: not in the list
    std::uint64_t line = 0;
    std::string title;
    std::string address;
    std::string user;
};

// The checked entries. Their digests are wiped when they go; a deque never
// moves what it holds while it grows, so no stray copy is left in freed memory.
class Candidates {
public:
    Candidates() = default;
    ~Candidates() {
        for (Candidate &candidate : FItems)
            Wipe(candidate.digest.data(), candidate.digest.size());
    }
    Candidates(const Candidates &) = delete;
    Candidates &operator=(const Candidates &) = delete;

    Candidate &Add() { return FItems.emplace_back(); }
    std::deque<Candidate> &Items() { return FItems; }

private:
    std::deque<Candidate> FItems;
};

struct Tally {
    std::uint64_t checked = 0;
    std::uint64_t empty = 0;
    std::uint64_t skipped = 0; // too long, or no UTF-8 for an NTLM index
};

// A field as the terminal shows it: control characters (also C1 ones, which
// a terminal may take for commands) become blanks, and a field that holds
// the entry's own password (a user name "admin" with the password "admin")
// is not shown.
std::string ShownField(const std::string &field, std::string_view password) {
    if (!password.empty() && field.find(password) != std::string::npos)
        return "(enthält das Passwort)";
    std::string shown = field;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const auto byte = static_cast<unsigned char>(shown[i]);
        if (byte < 0x20 || byte == 0x7F) {
            shown[i] = ' ';
        } else if (byte == 0xC2 && i + 1 < shown.size() &&
                   static_cast<unsigned char>(shown[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(shown[i + 1]) <= 0x9F) {
            shown[i] = ' ';
            shown[i + 1] = ' ';
        }
    }
    return shown;
}

void Describe(Candidate &candidate, const ExportEntry &entry) {
    candidate.line = entry.line;
    candidate.title = ShownField(entry.title, entry.password);
    candidate.address = ShownField(entry.address, entry.password);
    candidate.user = ShownField(entry.user, entry.password);
}

sysio::Fd OpenExport(const std::string &file) {
    if (file == "-")
        return {};
    sysio::Fd fd = sysio::Fd::Open(file, O_RDONLY);
    if (!fd.Valid())
        ThrowSystemError("Die Exportdatei lässt sich nicht öffnen: " + file);
    return fd;
}

// Reads the whole export; `check` takes each password (not empty, not too
// long) with its entry and says whether it could be digested.
Tally ReadExport(ExportReader &reader, const std::function<bool(const ExportEntry &entry)> &check) {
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
    return ReadExport(reader, [&](const ExportEntry &entry) {
        hashindex::Hash digest{};
        const bool digested = hashindex::DigestOf(kind, entry.password, digest);
        std::optional<std::uint64_t> count;
        if (digested)
            count = index.Lookup(digest);
        if (count) {
            Candidate &candidate = found.Add();
            candidate.digest = digest;
            candidate.count = *count;
            Describe(candidate, entry);
        }
        Wipe(digest.data(), digest.size());
        return digested;
    });
}

void CheckBase(const std::string &base) {
    const http::UrlHandle url(curl_url());
    char *scheme = nullptr;
    const bool parsed = url &&
                        curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
                        curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
    const std::string schemeText = scheme ? scheme : "";
    curl_free(scheme);
    if (!parsed || (schemeText != "http" && schemeText != "https"))
        throw ToolError(ExitUsage, "Die Basisadresse muss mit http:// oder https:// beginnen.");
}

std::string CurlFailureText(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_CONNECT:
        return "keine Verbindung zum Server";
    case CURLE_COULDNT_RESOLVE_HOST:
        return "Servername nicht aufzulösen";
    case CURLE_OPERATION_TIMEDOUT:
        return "Zeitüberschreitung";
    default:
        return std::string("Übertragungsfehler: ") + curl_easy_strerror(code);
    }
}

struct RangeTransfer : http::Transfer {
    RangeTransfer()
        : http::Transfer(4 * 1024 * 1024) {}
    std::string url;
    std::uint32_t prefix = 0;
    int tries = 0; // failed tries so far
};

// Fetches each prefix once from base + prefix with "Add-Padding: true",
// `parallel` at a time, and hands each answer's body to `answer`. A range
// that fails (a connection that breaks, 408, 429, 5xx) is tried again after
// a pause, up to `tries` times in all; then, or at any other answer, the
// audit ends with ExitNetwork. No message names a prefix or an address.
void FetchRanges(const AuditOptions &options, const std::vector<std::uint32_t> &prefixes,
                 const std::function<void(std::uint32_t, std::string_view)> &answer) {
    if (prefixes.empty())
        return;
    http::HeaderList padding(curl_slist_append(nullptr, "Add-Padding: true"));
    if (!padding)
        throw ToolError(ExitNetwork, "libcurl nicht einsatzbereit.");
    http::TransportSettings transport;
    transport.connectTimeoutMs = long(options.connectSeconds) * 1000;
    transport.stallSeconds = options.stallSeconds;
    FetchSettings pauses; // the back-off of downloads, for RetryPause
    pauses.maxBackoff = std::chrono::seconds(8);
    std::minstd_rand jitter(std::random_device{}());

    struct Retry {
        Clock::time_point due;
        std::uint32_t prefix;
        int tries;
    };
    std::vector<Retry> retries;
    std::vector<std::unique_ptr<RangeTransfer>> slots;
    std::vector<RangeTransfer *> idle;
    http::MultiDriver driver; // after the slots: gone before them, so it lets go of them first
    const std::size_t slotCount =
        std::min(prefixes.size(), std::size_t(std::max(1, options.parallel)));
    for (std::size_t i = 0; i < slotCount; ++i) {
        auto transfer = std::make_unique<RangeTransfer>();
        CURL *easy = transfer->Easy();
        if (http::ApplyTransportDefaults(easy, transport) != CURLE_OK)
            throw ToolError(ExitNetwork, "libcurl nicht einsatzbereit.");
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
        // Over TLS, wait to learn whether the connection multiplexes (HTTP/2)
        // rather than open one connection for each look-up.
        if (options.base.starts_with("https:"))
            curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, "lekmora-index/1.2");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, padding.get());
        idle.push_back(transfer.get());
        slots.push_back(std::move(transfer));
    }

    const auto start = [&](std::uint32_t prefix, int tries) {
        RangeTransfer *transfer = idle.back();
        idle.pop_back();
        transfer->Clear();
        transfer->prefix = prefix;
        transfer->tries = tries;
        transfer->url = options.base + hashindex::PrefixText(prefix);
        curl_easy_setopt(transfer->Easy(), CURLOPT_URL, transfer->url.c_str());
        driver.Add(*transfer);
    };
    std::size_t next = 0, finished = 0;
    const auto complete = [&](http::Transfer &ended, CURLcode result) {
        auto &transfer = static_cast<RangeTransfer &>(ended);
        idle.push_back(&transfer);
        const long status = transfer.Status();
        if (result == CURLE_OK && status == 200) {
            try {
                answer(transfer.prefix, transfer.Body());
            } catch (const hashindex::IndexError &) {
                // Its text is not repeated: it may quote the answer's lines.
                throw ToolError(ExitNetwork,
                                "Der Server gab auf eine Bereichsabfrage keine Bereichsliste "
                                "zurück. Ist die Basisadresse richtig?");
            }
            ++finished;
            return;
        }
        std::string reason;
        bool again = false;
        std::chrono::seconds asked{-1};
        if (result != CURLE_OK) {
            reason = transfer.TooLarge() ? "Antwort des Servers zu groß" : CurlFailureText(result);
            again = !transfer.TooLarge();
        } else {
            reason = "HTTP " + std::to_string(status);
            again = status == 408 || status == 429 || status >= 500;
            asked = std::min(http::RetryAfterDelay(transfer.Headers().retryAfter,
                                                   std::chrono::system_clock::now()),
                             std::chrono::seconds(60));
        }
        const int tries = transfer.tries + 1;
        if (!again || tries >= options.tries)
            throw ToolError(ExitNetwork, "Eine Bereichsabfrage schlug fehl (" + reason + ").");
        retries.push_back(
            {Clock::now() + RetryPause(asked, tries, pauses, jitter), transfer.prefix, tries});
    };

    Progress progress("Bereiche", prefixes.size(), Progress::Unit::Ranges);
    try {
        while (finished < prefixes.size()) {
            ThrowIfInterrupted();
            const auto now = Clock::now();
            while (!idle.empty()) {
                const auto due = std::find_if(retries.begin(), retries.end(),
                                              [&](const Retry &retry) { return retry.due <= now; });
                if (due != retries.end()) {
                    const Retry retry = *due;
                    retries.erase(due);
                    start(retry.prefix, retry.tries);
                } else if (next < prefixes.size()) {
                    start(prefixes[next++], 0);
                } else {
                    break;
                }
            }
            const bool ended = driver.Perform(complete) > 0;
            progress.Update(finished);
            if (!ended)
                driver.Poll(std::chrono::milliseconds(retries.empty() ? 200 : 20));
        }
    } catch (const http::CurlError &) {
        throw ToolError(ExitNetwork, "libcurl nicht einsatzbereit.");
    }
    progress.Finish();
}

// Without an index: every digest is kept until its range has come, each
// range is fetched once, and its answer looked in for all of them.
Tally AuditWithRanges(ExportReader &reader, const AuditOptions &options, Candidates &found) {
    CheckBase(options.base);
    Candidates checked;
    const Tally tally = ReadExport(reader, [&](const ExportEntry &entry) {
        Candidate &candidate = checked.Add();
        hashindex::DigestOf(hashindex::HashKind::Sha1, entry.password, candidate.digest);
        Describe(candidate, entry);
        return true;
    });
    std::map<std::uint32_t, std::vector<Candidate *>> waiting;
    for (Candidate &candidate : checked.Items())
        waiting[hashindex::PrefixOf(candidate.digest)].push_back(&candidate);
    std::vector<std::uint32_t> prefixes;
    for (const auto &[prefix, candidates] : waiting)
        prefixes.push_back(prefix);
    FetchRanges(options, prefixes, [&](std::uint32_t prefix, std::string_view body) {
        const std::vector<hashindex::Entry> entries =
            hashindex::ParseRangeText(body, prefix, hashindex::HashKind::Sha1);
        for (Candidate *candidate : waiting.at(prefix)) {
            const auto at =
                std::lower_bound(entries.begin(), entries.end(), candidate->digest,
                                 [](const hashindex::Entry &entry, const hashindex::Hash &hash) {
                                     return entry.hash < hash;
                                 });
            if (at != entries.end() && at->hash == candidate->digest)
                candidate->count = at->count;
        }
    });
    for (const Candidate &candidate : checked.Items()) {
        if (candidate.count > 0)
            found.Add() = candidate;
    }
    return tally;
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

int RunAudit(const AuditOptions &options) {
    const sysio::Fd file = OpenExport(options.file);
    ExportReader reader(file.Valid() ? file.Get() : STDIN_FILENO);
    Candidates found;
    const Tally tally = options.base.empty() ? AuditWithIndex(reader, options.index, found)
                                             : AuditWithRanges(reader, options, found);
    Report(reader.Format(), found, tally);
    return found.Items().empty() ? ExitOk : ExitFound;
}

} // namespace indextool
