/*
 * Builds an index file from hash entries grouped by their 20-bit prefix, and parses the text of a
 * single range into such entries. Coded buckets go to a temporary file in ascending prefix order
 * behind a gap left for header and contents, which are filled in once all buckets are written.
 * Callers either add checked ranges one at a time and then commit, or hand over a whole text list.
 * In the second case the calling thread parses and groups lines while a second thread codes and
 * writes them, with batches circulating between the two.
 */
#include "HashIndex.h"
#include "IndexBucket.h"
#include "IndexFile.h"
#include "IndexFormat.h"
#include "IndexText.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace hashindex {

using namespace format;

namespace {

// Longer header values are no ETag or date a server sends.
constexpr std::size_t MetaMax = 1024;

// Keeps a text of at most `limit` bytes, cut before a UTF-8 sequence that
// would not fit whole.
std::string Clip(std::string text, std::size_t limit) {
    if (text.size() <= limit)
        return text;
    std::size_t end = limit;
    // Steps back while the first byte cut off is a continuation byte (10xxxxxx). With limit 4 and
    // "abc" plus a two-byte character, text[4] is a continuation byte, so end becomes 3 and "abc"
    // remains.
    while (end > 0 && (std::uint8_t(text[end]) & 0xc0) == 0x80)
        --end;
    text.resize(end);
    return text;
}

} // namespace

// Coding and writing are separate steps: `position` advances when a bucket is coded, the file's
// own position when it is emitted. The two must agree again before Finish.
struct IndexBuilder::Impl {
    file::TempFile temp;
    HashKind kind;
    SourceInfo source;
    // Bucket p lies between toc[p] and toc[p + 1]; equal offsets mean that nothing is stored for
    // p.
    std::vector<std::uint64_t> toc = std::vector<std::uint64_t>(TocEntries, 0);
    std::uint32_t nextPrefix = 0;        // buckets before it are coded
    std::uint64_t position = DataOffset; // where the next bucket goes
    std::uint64_t entryCount = 0;
    std::string bucket;
    Checksum dataSum;
    bool committed = false;

    Impl(const std::filesystem::path &file, HashKind kind, SourceInfo source)
        : temp(file)
        , kind(kind)
        , source(std::move(source)) {
        temp.Skip(DataOffset); // header and contents, written at the end
    }

    // Codes the bucket of `prefix` onto the end of `out`; the bytes belong in
    // the file right after those of the bucket coded before (Emit writes them).
    void Code(std::uint32_t prefix, std::span<const Entry> entries, const RangeMeta &meta,
              std::string &out) {
        // Also fills in the prefixes skipped since the last call. If 3 is coded first and then 5,
        // toc[0] to toc[3] hold DataOffset, and toc[4] and toc[5] both hold the end of bucket 3,
        // so range 4 is empty.
        for (; nextPrefix <= prefix; ++nextPrefix)
            toc[nextPrefix] = position;
        const std::size_t before = out.size();
        bucket::Encode(out, prefix, kind, entries, meta);
        position += out.size() - before;
        entryCount += entries.size();
    }
    // Writes coded buckets, in the order they were coded.
    void Emit(std::string_view bytes) {
        temp.Append(bytes.data(), bytes.size());
        dataSum.Update(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
    }

    void Finish() {
        // Differs when a coded bucket was not emitted; the offsets in the contents would then not
        // match the file.
        if (temp.Position() != position)
            throw IndexError("Index unvollständig geschrieben");
        // Prefixes after the last coded one become empty ranges at the end of the data.
        for (; nextPrefix < PrefixCount; ++nextPrefix)
            toc[nextPrefix] = position;
        const std::uint64_t dataEnd = position;
        // The additional entry gives the last prefix an end offset too.
        toc[PrefixCount] = dataEnd;
        // Appended directly, not through Emit, so the trailer counts neither towards dataEnd nor
        // towards the data checksum.
        temp.Append(TrailerMagic, TrailerSize);

        std::vector<std::uint8_t> tocBytes(TocSize);
        for (std::size_t i = 0; i < TocEntries; ++i)
            Store64(tocBytes.data() + 8 * i, toc[i]);
        temp.WriteAt(TocOffset, tocBytes.data(), tocBytes.size());

        // Zeroed first, so bytes no field sets have a fixed value under the checksum.
        std::uint8_t header[HeaderSize] = {};
        std::memcpy(header + field::Magic, Magic, sizeof Magic);
        Store32(header + field::Version, Version);
        header[field::Kind] = std::uint8_t(kind);
        Store64(header + field::EntryCount, entryCount);
        Store64(header + field::FileSize, dataEnd + TrailerSize);
        Store64(header + field::DataEnd, dataEnd);
        Store64(header + field::Created, std::uint64_t(source.createdUnix));
        Store64(header + field::TocChecksum, ChecksumOf(tocBytes));
        Store64(header + field::DataChecksum, dataSum.Final());
        // Clipping bounds the copy below to OriginMax bytes.
        const std::string origin = Clip(source.origin, OriginMax);
        Store32(header + field::OriginLength, std::uint32_t(origin.size()));
        std::memcpy(header + OriginOffset, origin.data(), origin.size());
        // Must come after all other fields are set. The sum covers the whole header while its own
        // field is still zero, so a check has to treat that field as zero as well.
        Store64(header + field::HeaderChecksum, ChecksumOf({header, HeaderSize}));
        temp.WriteAt(0, header, HeaderSize);
        temp.Commit();
    }
};

IndexBuilder::IndexBuilder(const std::filesystem::path &file, HashKind kind, SourceInfo source) {
    if (kind != HashKind::Sha1 && kind != HashKind::Ntlm)
        throw IndexError("Unbekannte Hash-Art");
    // A creation time of 0 stands for "now".
    if (source.createdUnix == 0)
        source.createdUnix = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    FImpl = std::make_unique<Impl>(file, kind, std::move(source));
}

IndexBuilder::~IndexBuilder() = default;

// Does all its checks before anything is coded, so a range refused by them leaves the builder
// unchanged and a corrected one can follow.
void IndexBuilder::AddRange(std::uint32_t prefix, std::span<const Entry> entries,
                            const RangeMeta &meta) {
    Impl &impl = *FImpl;
    if (impl.committed)
        throw IndexError("Index ist schon abgeschlossen");
    // nextPrefix is one past the last coded prefix, so this refuses a repeated prefix as well as a
    // smaller one.
    if (prefix >= PrefixCount || prefix < impl.nextPrefix)
        throw IndexError("Bereiche nicht in aufsteigender Reihenfolge");
    if (meta.etag.size() > MetaMax || meta.lastModified.size() > MetaMax)
        throw IndexError("ETag oder Last-Modified eines Bereichs zu lang");
    const std::size_t bytes = HashBytes(impl.kind);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (Prefix(entries[i].hash) != prefix)
            throw IndexError("Eintrag gehört nicht zu seinem Bereich");
        if (entries[i].count == 0)
            throw IndexError("Eintrag mit Anzahl 0");
        if (i > 0) {
            const int order = text::Compare(entries[i - 1].hash, entries[i].hash, bytes);
            if (order == 0)
                throw IndexError("Bereich mit doppeltem Hash");
            if (order > 0)
                throw IndexError("Bereich nicht aufsteigend sortiert");
        }
    }
    impl.bucket.clear();
    impl.Code(prefix, entries, meta, impl.bucket);
    impl.Emit(impl.bucket);
}

void IndexBuilder::Commit() {
    if (FImpl->committed)
        throw IndexError("Index ist schon abgeschlossen");
    // Set before Finish, so that after a failed Finish neither another Commit nor another AddRange
    // can write into the half-finished file.
    FImpl->committed = true;
    FImpl->Finish();
}

std::vector<Entry> ParseRangeText(std::string_view body, std::uint32_t prefix, HashKind kind) {
    std::vector<Entry> entries;
    if (prefix >= PrefixCount)
        throw IndexError("Ungültiger Bereich");
    const std::size_t digits = SuffixDigits(kind);
    const std::size_t bytes = HashBytes(kind);
    Entry entry;
    // Places the 20 prefix bits in the first two and a half bytes: 0xABCDE gives AB CD E0. The low
    // half of the third byte belongs to the suffix. The same entry serves all lines, so this is
    // done once.
    entry.hash[0] = std::uint8_t(prefix >> 12);
    entry.hash[1] = std::uint8_t(prefix >> 4);
    entry.hash[2] = std::uint8_t(prefix << 4);
    std::uint64_t line = 0;
    std::size_t start = 0;
    while (start < body.size()) {
        ++line;
        std::size_t end = body.find('\n', start);
        if (end == std::string_view::npos)
            end = body.size();
        if (!text::ParseLine(body.data() + start, body.data() + end, digits, 5, entry.hash,
                             entry.count))
            text::LineError(line, text::BadFormat);
        // A final line without a newline puts start past the end and stops the loop; a newline at
        // the very end adds no empty line.
        start = end + 1;
        // Skipped before the order check, so padding lines may stand anywhere and repeat.
        if (entry.count == 0)
            continue; // padding
        if (!entries.empty()) {
            const int order = text::Compare(entries.back().hash, entry.hash, bytes);
            if (order == 0)
                text::LineError(line, text::Repeated);
            if (order > 0)
                text::LineError(line, text::NotSorted);
        }
        entries.push_back(entry);
    }
    return entries;
}

namespace {

// Parsed ranges on their way from the reading thread to the writing one.
struct Batch {
    std::vector<Entry> entries; // the first `size` are used; grown by doubling
    std::size_t size = 0;
    // With (7, 3) and (9, 5), entries 0 to 2 belong to prefix 7 and entries 3 and 4 to prefix 9.
    std::vector<std::pair<std::uint32_t, std::size_t>> ranges; // prefix, end in entries
    std::string coded;                                         // the buckets, coded

    void Add(const text::ListLine &line) {
        // entries.size() is the room available, not the fill. The vector keeps its size when a
        // batch is reused, so later rounds seldom grow it.
        if (size == entries.size())
            entries.resize(std::max<std::size_t>(2 * size, 1024));
        line.Store(entries[size++]);
    }
};

// Runs `code` on batches in a thread of its own, so that reading and
// parsing overlap with coding and writing. A few batches circulate; the
// reading thread waits when all are in use. Destruction stops and joins the
// coding thread, whatever state it is in.
class Pipeline {
public:
    explicit Pipeline(std::function<void(Batch &)> code)
        : FCode(std::move(code)) {
        for (int i = 0; i < 3; ++i)
            FEmpty.push_back(std::make_unique<Batch>());
        FThread = std::thread([this] { Run(); });
    }
    ~Pipeline() {
        {
            const std::lock_guard lock(FMutex);
            FStop = true;
        }
        FChanged.notify_all();
        FThread.join();
    }
    Pipeline(const Pipeline &) = delete;
    Pipeline &operator=(const Pipeline &) = delete;

    // Waits for a free batch. An error also ends the wait, because a failed coding thread returns
    // no more batches, and it is rethrown even if a batch is free.
    std::unique_ptr<Batch> TakeEmpty() {
        std::unique_lock lock(FMutex);
        FChanged.wait(lock, [this] { return !FEmpty.empty() || FError; });
        if (FError)
            std::rethrow_exception(FError);
        auto batch = std::move(FEmpty.front());
        FEmpty.pop_front();
        return batch;
    }
    // Doesn't wait: the number of batches in circulation already limits the queue.
    void Pass(std::unique_ptr<Batch> batch) {
        {
            const std::lock_guard lock(FMutex);
            FFull.push_back(std::move(batch));
        }
        FChanged.notify_all();
    }
    // Waits until every batch passed is done; rethrows the coding thread's error.
    void Finish() {
        std::unique_lock lock(FMutex);
        FClosed = true;
        FChanged.notify_all();
        FChanged.wait(lock, [this] { return FDone; });
        if (FError)
            std::rethrow_exception(FError);
    }

private:
    void Run() {
        for (;;) {
            std::unique_ptr<Batch> batch;
            {
                std::unique_lock lock(FMutex);
                FChanged.wait(lock, [this] { return !FFull.empty() || FClosed || FStop; });
                // Stopping drops batches still queued, whereas closing ends the loop only once the
                // queue is empty.
                if (FStop || FFull.empty()) {
                    FDone = true;
                    FChanged.notify_all();
                    return;
                }
                batch = std::move(FFull.front());
                FFull.pop_front();
            }
            // Runs without the lock, so the reading thread can take and pass batches meanwhile.
            // One thread taking from the front of the queue keeps buckets in the order they were
            // passed.
            try {
                FCode(*batch);
            } catch (...) {
                const std::lock_guard lock(FMutex);
                FError = std::current_exception();
                // Wakes both kinds of waiter: TakeEmpty sees FError, Finish sees FDone.
                FDone = true;
                FChanged.notify_all();
                return;
            }
            batch->size = 0;
            batch->ranges.clear();
            batch->coded.clear();
            {
                const std::lock_guard lock(FMutex);
                FEmpty.push_back(std::move(batch));
            }
            FChanged.notify_all();
        }
    }

    std::function<void(Batch &)> FCode;
    std::mutex FMutex;
    std::condition_variable FChanged;
    std::deque<std::unique_ptr<Batch>> FEmpty;
    std::deque<std::unique_ptr<Batch>> FFull;
    // FClosed: no more batches will come. FStop: leave without draining the queue. FDone: the
    // coding thread is finished. FMutex guards all three, the queues and FError.
    bool FClosed = false, FStop = false, FDone = false;
    std::exception_ptr FError;
    std::thread FThread; // last: starts when everything above exists
};

} // namespace

void BuildFromText(std::FILE *text, const std::filesystem::path &file, HashKind kind,
                   SourceInfo source,
                   const std::function<void(std::uint64_t bytesRead)> &progress) {
    constexpr std::size_t BatchEntries = std::size_t(1) << 13; // 256 KB: stays in a core's cache

    IndexBuilder builder(file, kind, std::move(source));
    // From here until pipeline.Finish returns, only the coding thread uses impl. The pipeline is
    // declared after the builder and so destroyed first, which joins that thread before impl goes,
    // even when reading throws.
    IndexBuilder::Impl &impl = *builder.FImpl;
    // The reading thread has checked order and counts already.
    Pipeline pipeline([&impl](Batch &batch) {
        std::size_t start = 0;
        for (const auto &[prefix, end] : batch.ranges) {
            impl.Code(prefix, std::span(batch.entries.data() + start, end - start), {},
                      batch.coded);
            start = end;
        }
        impl.Emit(batch.coded);
    });

    std::unique_ptr<Batch> batch = pipeline.TakeEmpty();
    std::uint32_t rangePrefix = 0;
    text::ReadList(
        text, kind,
        [&](const text::ListLine &line) __attribute__((always_inline)) {
            const std::uint32_t prefix = line.Prefix();
            // The size test keeps the very first line from closing a range for the initial
            // rangePrefix 0.
            if (prefix != rangePrefix && batch->size > 0) {
                batch->ranges.emplace_back(rangePrefix, batch->size);
                // Tested only where the prefix changes, so a range is never split over two
                // batches; Code expects each prefix once. A batch may therefore exceed
                // BatchEntries by the rest of its last range.
                if (batch->size >= BatchEntries) {
                    pipeline.Pass(std::move(batch));
                    batch = pipeline.TakeEmpty();
                }
            }
            rangePrefix = prefix;
            batch->Add(line);
        },
        progress);
    // No change of prefix follows the last range, so it is closed here.
    if (batch->size > 0)
        batch->ranges.emplace_back(rangePrefix, batch->size);
    pipeline.Pass(std::move(batch));
    // Must precede Commit: it waits for the last bucket to be written and rethrows a coding error,
    // so a failed build isn't committed.
    pipeline.Finish();
    builder.Commit();
}

} // namespace hashindex
