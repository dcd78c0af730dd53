// download and refresh: fetch the ranges into the work folder's journal, then
// write the index from it in prefix order, exact or compact.

#include "Commands.h"
#include "Figures.h"
#include "Interrupt.h"
#include "Journal.h"
#include "Progress.h"
#include "RangeFetcher.h"
#include "ToolError.h"

#include "hashindex/HashIndex.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>

namespace indextool {

namespace {

using Clock = std::chrono::steady_clock;

const char *KindName(hashindex::HashKind kind) {
    return kind == hashindex::HashKind::Ntlm ? "ntlm" : "sha1";
}

bool IsHttpAddress(const std::string &text) {
    return text.starts_with("http://") || text.starts_with("https://");
}

// Flushes the journal however the fetching ends, so a new run loses nothing.
class SyncOnExit {
public:
    explicit SyncOnExit(Journal &journal)
        : FJournal(journal) {}
    ~SyncOnExit() {
        try {
            FJournal.Sync();
        } catch (...) {
            // The error that ended the run is the one to report.
        }
    }
    SyncOnExit(const SyncOnExit &) = delete;
    SyncOnExit &operator=(const SyncOnExit &) = delete;

private:
    Journal &FJournal;
};

// What one download or refresh works with.
struct Job {
    bool refresh = false;
    std::optional<hashindex::Index> old; // refresh: the index being refreshed
    hashindex::HashKind kind = hashindex::HashKind::Sha1;
    unsigned keptBits = 0; // 0: an exact index; else a compact one keeping these bits
    std::string base;
    std::uint32_t limit = hashindex::PrefixCount;

    // What a work folder must match to be continued. An exact run's text is
    // as it was before compact runs existed, so its folders go on.
    std::string RunSettings() const {
        std::string run = "lekmora-index 1\nmode=" + std::string(refresh ? "refresh" : "download") +
                          "\nkind=" + KindName(kind) + "\nbase=" + base +
                          "\nprefixes=" + std::to_string(limit) + "\n";
        if (old) {
            run += "index=" + std::to_string(old->EntryCount()) + "/" +
                   std::to_string(old->Source().createdUnix) + "/" +
                   std::to_string(old->FileSize()) + "\n";
        }
        if (keptBits != 0)
            run += "compact=" + std::to_string(keptBits) + "\n";
        return run;
    }

    // The entries of a range the old index keeps, as it keeps them (a
    // compact index's merged entries stay merged), and its validators.
    hashindex::RangeMeta OldRange(std::uint32_t prefix, std::vector<hashindex::Entry> &entries) {
        return old->Entries(prefix, entries);
    }
};

Job PrepareJob(const FetchOptions &options, bool refresh) {
    Job job;
    job.refresh = refresh;
    job.kind = options.kind;
    job.base = options.base;
    job.keptBits = options.keptBits;
    if (refresh) {
        job.old.emplace(hashindex::Index::Open(options.index));
        job.kind = job.old->Kind();
        job.keptBits = job.old->KeptBits(); // a refresh keeps the index's form and bits
        if (job.base.empty() && IsHttpAddress(job.old->Source().origin))
            job.base = job.old->Source().origin;
    } else if (job.keptBits != 0 &&
               (job.keptBits < hashindex::KeptBitsMin || job.keptBits > hashindex::KeptBitsMax)) {
        // Found now rather than after hours of fetching.
        throw ToolError(ExitUsage, "Ein kompakter Index behält " +
                                       std::to_string(hashindex::KeptBitsMin) + " bis " +
                                       std::to_string(hashindex::KeptBitsMax) +
                                       " Bits nach dem Präfix");
    }
    if (job.base.empty())
        job.base = DefaultBase;
    job.limit = std::min(options.prefixLimit, hashindex::PrefixCount);
    return job;
}

FetchSettings SettingsOf(const FetchOptions &options, const Job &job) {
    FetchSettings settings;
    settings.base = job.base;
    settings.kind = job.kind;
    settings.parallel = options.parallel;
    settings.maxTries = options.tries;
    settings.transport.stallSeconds = options.stallSeconds;
    settings.transport.connectTimeoutMs = long(options.connectSeconds) * 1000;
    settings.transport.caFile = options.caFile;
    return settings;
}

// A work folder of an earlier run: say so and check what it holds.
void CheckEarlierRun(Journal &journal, std::uint32_t limit) {
    if (journal.LoadedFromEarlierRun() == 0)
        return;
    std::fprintf(stderr, "Fortsetzung: %s von %s Bereichen sind schon geladen.\n",
                 Grouped(journal.LoadedFromEarlierRun()).c_str(), Grouped(limit).c_str());
    Progress checking("Zwischenstand prüfen:", 0, Progress::Unit::Bytes);
    const std::uint32_t dropped = journal.VerifyEarlierRun([&](std::uint64_t bytes) {
        checking.Update(bytes);
        ThrowIfInterrupted();
    });
    checking.Finish();
    if (dropped > 0)
        std::fprintf(stderr, "%s beschädigte Bereiche werden neu geladen.\n",
                     Grouped(dropped).c_str());
}

// Fetches every range without a record into the journal.
void FetchMissing(RangeFetcher &fetcher, Journal &journal, const Job &job) {
    std::vector<std::uint32_t> todo;
    for (std::uint32_t prefix = 0; prefix < job.limit; ++prefix) {
        if (!journal.Has(prefix))
            todo.push_back(prefix);
    }
    const SyncOnExit sync(journal);
    Progress progress("Bereiche:", job.limit, Progress::Unit::Ranges, journal.Count());
    auto lastSync = Clock::now();
    const auto validators = [&job](std::uint32_t prefix) { return job.old->Meta(prefix); };
    const std::vector<hashindex::Entry> none;
    const auto sink = [&](const FetchedRange &answer) {
        if (answer.unchanged) {
            // A 304 may bring new validators; otherwise the old ones stay
            // (those the request was made with: asking the old index again
            // would read its range a second time, through its mapping).
            hashindex::RangeMeta meta = answer.asked;
            if (!answer.meta.etag.empty() || !answer.meta.lastModified.empty())
                meta = answer.meta;
            journal.Append(answer.prefix, RangeState::Unchanged, none, meta);
            return;
        }
        const std::vector<hashindex::Entry> entries =
            hashindex::ParseRangeText(answer.body, answer.prefix, job.kind);
        journal.Append(answer.prefix, RangeState::Fetched, entries, answer.meta);
    };
    const auto tick = [&](std::uint64_t) {
        progress.Update(journal.Count());
        if (Clock::now() - lastSync >= std::chrono::seconds(2)) {
            journal.Sync();
            lastSync = Clock::now();
        }
    };
    const FetchCounts counts = fetcher.Run(
        todo, job.refresh ? RangeFetcher::Validators(validators) : RangeFetcher::Validators(), sink,
        tick, progress);
    progress.Update(journal.Count());
    progress.Finish();
    std::string summary =
        Counted(counts.answers - counts.unchanged, "Bereich", "Bereiche") + " geladen";
    if (job.refresh)
        summary += ", " + Grouped(counts.unchanged) + " unverändert";
    summary += ", " + Grouped(counts.retries) + " Wiederholungen.";
    std::fprintf(stderr, "%s\n", summary.c_str());
}

// Refresh: opens the old index anew before the index is written. The
// fetching used every range of the first opening (for its validators), and
// the ranges read again through it would come through its mapping and keep
// the whole old index resident. In a new opening each range is read for the
// first time: one read into a buffer, nothing kept mapped. Only the same
// file counts; one put in its place meanwhile leaves the first opening.
void ReopenOldIndex(Job &job, const std::filesystem::path &file) {
    if (!job.old)
        return;
    try {
        hashindex::Index again = hashindex::Index::Open(file);
        const hashindex::Index &old = *job.old;
        if (again.Kind() == old.Kind() && again.EntryCount() == old.EntryCount() &&
            again.FileSize() == old.FileSize() &&
            again.Source().createdUnix == old.Source().createdUnix &&
            again.Source().origin == old.Source().origin)
            job.old.emplace(std::move(again));
    } catch (const hashindex::IndexError &) {
        // Gone or damaged since: the first opening still holds the old file.
    }
}

// Writes the index from the journal in prefix order (refresh: unchanged
// ranges from the old index).
void WriteIndex(Journal &journal, Job &job, const std::filesystem::path &file) {
    hashindex::SourceInfo source;
    source.origin = job.base;
    source.createdUnix = std::int64_t(std::time(nullptr));
    hashindex::IndexBuilder builder(file, job.kind, source, job.keptBits);
    Progress writing("Index schreiben:", hashindex::PrefixCount, Progress::Unit::Ranges);
    std::vector<hashindex::Entry> entries;
    for (std::uint32_t prefix = 0; prefix < hashindex::PrefixCount; ++prefix) {
        if (prefix % 4096 == 0) {
            ThrowIfInterrupted();
            writing.Update(prefix);
        }
        if (journal.Has(prefix)) {
            const JournalRecord record = journal.Record(prefix);
            if (record.state == RangeState::Fetched)
                journal.ReadEntries(record, entries);
            else
                job.OldRange(prefix, entries);
            builder.AddRange(prefix, entries, record.meta);
        } else if (job.old) {
            const hashindex::RangeMeta meta = job.OldRange(prefix, entries);
            builder.AddRange(prefix, entries, meta);
        } else {
            continue; // beyond the ranges this run fetches: empty
        }
    }
    builder.Commit();
    writing.Update(hashindex::PrefixCount);
    writing.Finish();
}

int FetchAndBuild(const FetchOptions &options, bool refresh) {
    Job job = PrepareJob(options, refresh);
    RangeFetcher fetcher(SettingsOf(options, job)); // checks the address before anything is written
    // Found now rather than after hours of fetching, when the index is written.
    std::error_code unknown; // the writing will tell
    if (std::filesystem::is_directory(options.index, unknown))
        throw ToolError(ExitInput, "Indexdatei kann nicht angelegt werden: " +
                                       options.index.string() + " ist ein Ordner");
    const std::filesystem::path folder = WorkFolderOf(options.index);
    {
        Journal journal(folder, job.kind, job.RunSettings(), Journal::DefaultWindow, job.keptBits);
        CheckEarlierRun(journal, job.limit);
        FetchMissing(fetcher, journal, job);
        ReopenOldIndex(job, options.index);
        WriteIndex(journal, job, options.index);
    }
    job.old.reset();
    Journal::Remove(folder);
    PrintWritten(hashindex::Index::Open(options.index), options.index);
    return ExitOk;
}

} // namespace

int RunDownload(const FetchOptions &options) {
    return FetchAndBuild(options, false);
}

int RunRefresh(const FetchOptions &options) {
    return FetchAndBuild(options, true);
}

} // namespace indextool
