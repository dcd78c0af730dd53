#include "HashIndex.h"
#include "IndexBucket.h"
#include "IndexFormat.h"
#include "IndexText.h"
#include "IndexWriter.h"
#include "sysio/SystemErrorText.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace hashindex {

using namespace format;

namespace {

// The text builder cuts the list into chunks of whole ranges and codes them
// on all cores at once; the coded chunks are written in order, and the order
// is checked where two chunks meet. A chunk's lines are numbered
// from 1 while it is coded; the writer knows how many lines came before it.

constexpr std::uint32_t NoPrefix = 0xffffffff;

// The range of the line at p (its first five hex digits, any case), or
// NoPrefix when they are no hex digits. Needs five readable bytes.
std::uint32_t PrefixAt(const char *p) {
    std::uint32_t prefix = 0;
    std::uint8_t bad = 0;
    for (int i = 0; i < 5; ++i) {
        const std::uint8_t v = text::HexValue[std::uint8_t(p[i])];
        bad |= v;
        prefix = (prefix << 4) | (v & 0x0f);
    }
    return (bad & 0xf0) != 0 ? NoPrefix : prefix;
}

// A line start after `from` where a chunk may end: the first line whose range
// differs from the line's before it, or a line that is no list line at all
// (its chunk reports it). Nothing when the text up to `end` has none.
const char *FindCut(const char *from, const char *end) {
    const char *line = static_cast<const char *>(std::memchr(from, '\n', std::size_t(end - from)));
    std::uint32_t previous = NoPrefix;
    while (line && end - ++line >= 5) {
        const std::uint32_t prefix = PrefixAt(line);
        if (prefix == NoPrefix || (previous != NoPrefix && prefix != previous))
            return line;
        previous = prefix;
        line = static_cast<const char *>(std::memchr(line, '\n', std::size_t(end - line)));
    }
    return nullptr;
}

// Text read for a chunk, in a buffer that goes round (a coded chunk's text
// buffer reads a later chunk); Slack zero bytes follow the text, where the
// line parser may look.
struct TextBuffer {
    ByteBuffer bytes;

    std::size_t size() const { return bytes.size(); }
    const char *begin() const { return reinterpret_cast<const char *>(bytes.data()); }
    const char *end() const { return begin() + size(); }
};

struct Chunk {
    TextBuffer text;             // whole lines; the last one of all may lack its break
    std::uint64_t endOffset = 0; // bytes of the list up to the chunk's end
};

// Cuts a list (a file or a pipe) into chunks, read with plain reads into
// buffers that serve again: cheaper than mapping, and the same on a pipe.
class ChunkReader {
public:
    ChunkReader(std::FILE *text, HashKind kind, std::size_t chunkBytes)
        : FText(text)
        , FKind(kind)
        , FChunkBytes(chunkBytes) {}

    std::optional<Chunk> Next(TextBuffer buffer) {
        buffer.bytes.clear();
        if (!FCarry.empty()) {
            std::memcpy(buffer.bytes.Room(FCarry.size()), FCarry.data(), FCarry.size());
            buffer.bytes.Resize(FCarry.size());
            FCarry.clear();
        }
        std::size_t want = std::max(FChunkBytes, buffer.size() + 1);
        std::size_t cut = 0;
        for (;;) {
            Fill(buffer, want);
            if (buffer.size() == 0)
                return std::nullopt;
            if (FEnded)
                break;
            if (const char *found = Cut(buffer)) {
                cut = std::size_t(found - buffer.begin());
                break;
            }
            // No cut: a range longer than half the buffer, or text that is
            // no list. A line too long for any list, or a bad one among the
            // whole lines read, ends the list read so far (its chunk reports
            // it at once, not after the rest is read into memory); a good
            // range makes the buffer grow, up to a bound no list comes near.
            if ((buffer.size() > text::ListLineLimit &&
                 !memrchr(buffer.end() - (text::ListLineLimit + 1), '\n',
                          text::ListLineLimit + 1)) ||
                !WholeLinesAreGood(buffer)) {
                FEnded = true;
                break;
            }
            if (buffer.size() >= RangeTextMax) {
                // The range that goes on is that of the last whole line.
                const char *line = buffer.end() - 1;
                while (line > buffer.begin() && *line != '\n')
                    --line;
                while (line > buffer.begin() && line[-1] != '\n')
                    --line;
                throw IndexError("Bereich " + PrefixText(PrefixAt(line) & 0xfffff) +
                                 ": mehr als 256 MB Text, so groß ist kein Bereich einer Liste");
            }
            want = 2 * buffer.size();
        }
        if (cut > 0) {
            FCarry.assign(buffer.begin() + cut, buffer.end());
            buffer.bytes.Resize(cut);
        }
        std::memset(buffer.bytes.data() + buffer.size(), 0, text::Slack); // Fill made room
        FOffset += buffer.size();
        return Chunk{std::move(buffer), FOffset};
    }

private:
    static constexpr std::size_t RangeTextMax = std::size_t(256) << 20;

    bool WholeLinesAreGood(const TextBuffer &buffer) const {
        const char *end = buffer.end();
        while (end > buffer.begin() && end[-1] != '\n')
            --end;
        auto ignore = [](const text::ListLine &) {};
        text::ListReader<decltype(ignore)> reader(FKind, ignore);
        try {
            reader.ReadSpan(buffer.begin(), end);
        } catch (const text::LineFault &) {
            return false;
        }
        return true;
    }

    // A cut near the end first: the text after it is copied into the next chunk.
    static const char *Cut(const TextBuffer &buffer) {
        constexpr std::size_t Window = std::size_t(256) << 10;
        if (buffer.size() > 2 * Window)
            if (const char *cut = FindCut(buffer.end() - Window, buffer.end()))
                return cut;
        return FindCut(buffer.begin() + buffer.size() / 2, buffer.end());
    }

    // Reads until the buffer holds `want` bytes or the text ends, with room
    // for the zero bytes after them.
    void Fill(TextBuffer &buffer, std::size_t want) {
        buffer.bytes.Room(want - buffer.size() + text::Slack);
        while (!FEnded && buffer.size() < want) {
            const std::size_t got =
                std::fread(buffer.bytes.data() + buffer.size(), 1, want - buffer.size(), FText);
            buffer.bytes.Resize(buffer.size() + got);
            if (got == 0) {
                if (std::ferror(FText))
                    throw IndexError(std::string("Text kann nicht gelesen werden: ") +
                                     sysio::SystemErrorText(errno));
                FEnded = true;
            }
        }
    }

    std::FILE *const FText;
    const HashKind FKind;
    const std::size_t FChunkBytes;
    std::string FCarry; // the text after the last cut
    std::uint64_t FOffset = 0;
    bool FEnded = false;
};

struct CodedRange {
    std::uint32_t prefix;
    std::size_t bytes; // coded
    std::uint64_t entries;
    std::uint64_t merged; // compact: listed hashes merged into others
};

struct CodedChunk {
    TextBuffer text;                // the chunk's text, to use again
    ByteBuffer coded;               // its buckets, one after another
    std::vector<CodedRange> ranges; // its buckets, in order
    std::uint64_t lines = 0;
    bool any = false; // whether it has a line; then `first` and `last` are its first and last
    text::ListLine first, last;
    std::optional<text::LineFault> fault; // numbered within the chunk
};

CodedChunk CodeChunk(const Chunk &chunk, const bucket::Form &form, ByteBuffer coded) {
    CodedChunk result;
    coded.clear();
    coded.Room(chunk.text.size() / 2); // more than the buckets take: no growth while coding
    result.coded = std::move(coded);
    // The current range's lines; grown by hand, so that taking a line is a
    // store and a compare (no call).
    std::vector<text::ListLine> entries(4096);
    std::size_t taken = 0;
    std::uint32_t prefix = 0;
    const auto flush = [&] {
        if (taken == 0)
            return;
        const std::size_t before = result.coded.size();
        const std::uint64_t kept = bucket::Encode(
            result.coded, prefix, form, std::span<const text::ListLine>(entries.data(), taken), {});
        result.ranges.push_back({prefix, result.coded.size() - before, kept, taken - kept});
        taken = 0;
    };
    auto take = [&](const text::ListLine &line) __attribute__((always_inline)) {
        if (line.Prefix() != prefix) {
            flush();
            prefix = line.Prefix();
        }
        if (taken == entries.size()) [[unlikely]]
            entries.resize(2 * taken);
        entries[taken++] = line;
    };
    text::ListReader<decltype(take)> reader(form.kind, take);
    try {
        reader.ReadSpan(chunk.text.begin(), chunk.text.end());
        flush();
    } catch (const text::LineFault &fault) {
        result.fault = fault;
    }
    result.lines = reader.Lines();
    result.any = reader.Any();
    result.first = reader.First();
    result.last = reader.Last();
    return result;
}

} // namespace

namespace {

// Every thread of the text builder takes turns at the three jobs: reading
// the next chunk (one reader at a time, the text is read in order), coding
// it, and writing coded chunks in their order (one writer at a time: a
// thread that codes a chunk writes it, and any coded ones after it, when
// no other thread is writing). So reading and writing, which cost as much
// as coding, are shared out too instead of holding up one thread.
class ChunkPipeline {
public:
    using Store = std::function<void(const CodedChunk &)>;

    // `store` takes the coded chunks in order, once they are checked.
    ChunkPipeline(std::FILE *text, const bucket::Form &form, std::size_t chunkBytes, Store store,
                  const std::function<void(std::uint64_t)> &progress, std::size_t threads)
        : FReader(text, form.kind, chunkBytes)
        , FForm(form)
        , FStore(std::move(store))
        , FProgress(progress)
        , FAheadMax(threads + 2) {}

    // Runs the jobs until the text is read and written or something failed.
    void Work() {
        try {
            while (std::optional<Read> read = ReadNext()) {
                Coded coded;
                coded.endOffset = read->endOffset;
                if (read->error) {
                    coded.error = read->error;
                } else {
                    coded.chunk = CodeChunk(read->chunk, FForm, TakeCodedBuffer());
                    coded.chunk.text = std::move(read->chunk.text);
                    if (coded.chunk.fault)
                        StopReading(); // nothing after a bad line is needed
                }
                Deliver(read->sequence, std::move(coded));
            }
        } catch (...) {
            // Out of memory while coding, say: the chunk in hand is lost,
            // so nothing after it can be written; every thread stops.
            const std::lock_guard lock(FMutex);
            if (!FFailure)
                FFailure = std::current_exception();
            FStopped = true;
            FRoom.notify_all();
        }
    }

    // What stopped the work, if anything; every chunk read is written otherwise.
    std::exception_ptr Failure() const { return FFailure; }

private:
    struct Read {
        std::uint64_t sequence = 0;
        Chunk chunk;
        std::uint64_t endOffset = 0;
        std::exception_ptr error; // reading failed here: reported in order
    };
    struct Coded {
        CodedChunk chunk;
        std::uint64_t endOffset = 0;
        std::exception_ptr error;
    };

    std::optional<Read> ReadNext() {
        const std::lock_guard reading(FReadMutex);
        TextBuffer buffer;
        {
            std::unique_lock lock(FMutex);
            FRoom.wait(lock, [&] { return FStopped || FNextRead - FNextWrite < FAheadMax; });
            if (FStopped)
                return std::nullopt;
            if (!FSpareText.empty()) {
                buffer = std::move(FSpareText.back());
                FSpareText.pop_back();
            }
        }
        Read read;
        try {
            std::optional<Chunk> chunk = FReader.Next(std::move(buffer));
            if (!chunk) {
                StopReading();
                return std::nullopt;
            }
            read.endOffset = chunk->endOffset;
            read.chunk = std::move(*chunk);
        } catch (...) {
            read.error = std::current_exception();
            StopReading();
        }
        const std::lock_guard lock(FMutex);
        read.sequence = FNextRead++;
        return read;
    }

    // Stops taking new chunks; those read are still coded and written.
    void StopReading() {
        const std::lock_guard lock(FMutex);
        FStopped = true;
        FRoom.notify_all();
    }

    ByteBuffer TakeCodedBuffer() {
        const std::lock_guard lock(FMutex);
        ByteBuffer buffer;
        if (!FSpareCoded.empty()) {
            buffer = std::move(FSpareCoded.back());
            FSpareCoded.pop_back();
        }
        return buffer;
    }

    // Leaves a coded chunk for the writer, and writes while this thread may.
    void Deliver(std::uint64_t sequence, Coded coded) {
        std::unique_lock lock(FMutex);
        FDone.emplace(sequence, std::move(coded));
        while (!FWriting && !FFailure) {
            const auto next = FDone.find(FNextWrite);
            if (next == FDone.end())
                return;
            Coded chunk = std::move(next->second);
            FDone.erase(next);
            FWriting = true;
            lock.unlock();
            std::exception_ptr failure;
            try {
                Write(chunk);
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            FWriting = false;
            ++FNextWrite;
            if (failure) {
                FFailure = failure;
                FStopped = true;
            }
            FSpareCoded.push_back(std::move(chunk.chunk.coded));
            FSpareText.push_back(std::move(chunk.chunk.text));
            FRoom.notify_all();
        }
    }

    // Called for one chunk at a time, in the order of the text.
    void Write(const Coded &coded) {
        if (coded.error)
            std::rethrow_exception(coded.error);
        const CodedChunk &done = coded.chunk;
        if (FAny && done.any) {
            if (done.first == FLast)
                text::LineError(FLinesBefore + 1, text::Repeated);
            if (done.first < FLast)
                text::LineError(FLinesBefore + 1, text::NotSorted);
        }
        if (done.fault)
            text::LineError(FLinesBefore + done.fault->line, done.fault->problem);
        FStore(done);
        FLinesBefore += done.lines;
        if (done.any) {
            FAny = true;
            FLast = done.last;
        }
        if (FProgress)
            FProgress(coded.endOffset);
    }

    ChunkReader FReader; // FReadMutex
    const bucket::Form FForm;
    const Store FStore;
    const std::function<void(std::uint64_t)> &FProgress;
    const std::uint64_t FAheadMax; // chunks read but not yet written, at most

    std::mutex FReadMutex;
    std::mutex FMutex; // guards what follows
    std::condition_variable FRoom;
    std::uint64_t FNextRead = 0, FNextWrite = 0;
    std::map<std::uint64_t, Coded> FDone;
    bool FWriting = false;
    bool FStopped = false;
    std::exception_ptr FFailure;
    std::vector<TextBuffer> FSpareText; // buffers to use again
    std::vector<ByteBuffer> FSpareCoded;

    // The writer's: where the chunks written so far ended.
    std::uint64_t FLinesBefore = 0;
    bool FAny = false;
    text::ListLine FLast;
};

} // namespace

void BuildFromText(std::FILE *text, const std::filesystem::path &file, HashKind kind,
                   SourceInfo source, const std::function<void(std::uint64_t bytesRead)> &progress,
                   std::size_t chunkBytes, unsigned keptBits) {
    if (chunkBytes == 0)
        chunkBytes = std::size_t(8) << 20;
    IndexWriter writer(file, kind, std::move(source), keptBits);
    const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 16);
    const auto store = [&writer](const CodedChunk &chunk) {
        for (const CodedRange &range : chunk.ranges)
            writer.Place(range.prefix, range.bytes, range.entries, range.merged);
        writer.Emit(chunk.coded.Bytes());
    };
    ChunkPipeline pipeline(text, writer.Form(), chunkBytes, store, progress, threads);
    {
        std::vector<std::jthread> helpers;
        for (std::size_t i = 1; i < threads; ++i)
            helpers.emplace_back([&pipeline] { pipeline.Work(); });
        pipeline.Work();
    }
    if (const std::exception_ptr failure = pipeline.Failure())
        std::rethrow_exception(failure);
    // An empty list is a pipe whose source failed, not a list: it must not
    // replace an index.
    if (writer.EntryCount() == 0)
        throw IndexError("Die Liste enthält keinen Eintrag; es wurde kein Index geschrieben.");
    writer.Finish();
}

} // namespace hashindex
