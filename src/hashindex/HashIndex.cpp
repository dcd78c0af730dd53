#include "HashIndex.h"
#include "Hex.h"
#include "IndexBucket.h"
#include "IndexFile.h"
#include "IndexFormat.h"
#include "IndexText.h"
#include "IndexWriter.h"
#include "sysio/SystemErrorText.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace hashindex {

using namespace format;

std::size_t HashBytes(HashKind kind) {
    return kind == HashKind::Ntlm ? 16 : 20;
}
std::size_t SuffixDigits(HashKind kind) {
    return HashBytes(kind) * 2 - 5;
}

bool ParseHex(std::string_view text, std::size_t digits, Hash &out) {
    return digits <= out.size() * 2 && text.size() == digits &&
           text::ParseNibbles(text.data(), digits, 0, out);
}

std::uint32_t PrefixOf(const Hash &hash) {
    return Prefix(hash);
}

bool ParsePrefix(std::string_view text, std::uint32_t &prefix) {
    if (text.size() != 5)
        return false;
    std::uint32_t value = 0;
    for (const char c : text) {
        const std::uint8_t digit = hex::Value(c);
        if (digit == hex::NotHex)
            return false;
        value = value << 4 | digit;
    }
    prefix = value;
    return true;
}

std::string PrefixText(std::uint32_t prefix) {
    std::string text(5, '0');
    for (int i = 4; i >= 0; --i, prefix >>= 4)
        text[std::size_t(i)] = hex::Digits[prefix & 0xf];
    return text;
}

namespace {

[[noreturn]] void Damaged(const std::filesystem::path &file, const std::string &what) {
    throw IndexError("Indexdatei beschädigt: " + what + " (" + file.string() + ")");
}

[[noreturn]] void Incomplete(const std::filesystem::path &file, const std::string &what) {
    throw IndexError("Indexdatei unvollständig: " + what + " (" + file.string() + ")");
}

std::uint64_t HeaderChecksum(const std::uint8_t *header) {
    std::uint8_t copy[HeaderSize];
    std::memcpy(copy, header, HeaderSize);
    Store64(copy + field::HeaderChecksum, 0);
    return ChecksumOf({copy, HeaderSize});
}

} // namespace

struct Index::Impl {
    Impl(const std::filesystem::path &file, sysio::Mapping mapping)
        : file(file)
        , map(std::move(mapping)) {
        if (!verified)
            throw std::bad_alloc();
    }

    std::filesystem::path file;
    sysio::Mapping map;
    std::uint64_t pageSize = sysio::PageSize();
    bucket::Form form; // the hash kind and the kept bits (0: exact)
    std::uint64_t entryCount = 0;
    std::uint64_t merged = 0;
    std::uint64_t dataEnd = 0;
    // The header's checksums as the file was opened: the header's own tells
    // the file from any other index, the other two are what VerifyChecksum
    // recomputes.
    std::uint64_t headerChecksum = 0, tocChecksum = 0, dataChecksum = 0;
    SourceInfo source;
    // Set for good once the file was seen changed under the mapping.
    mutable std::atomic<bool> changed{false};

    // One bit per bucket: its checksum and structure were verified. A bucket
    // is verified on first use only: a lookup that follows reads just the
    // few words it needs, and the page cache keeps what was verified. The
    // 128 KB come zeroed from calloc (fresh pages from the system, which
    // a short-lived check never touches beyond the word it needs), and are
    // used through atomic_ref.
    struct FreeBits {
        void operator()(std::uint64_t *bits) const { std::free(bits); }
    };
    std::unique_ptr<std::uint64_t[], FreeBits> verified{
        static_cast<std::uint64_t *>(std::calloc(PrefixCount / 64, sizeof(std::uint64_t)))};
    std::atomic_ref<std::uint64_t> Verified(std::uint32_t prefix) const {
        return std::atomic_ref<std::uint64_t>(verified[prefix / 64]);
    }

    // Where the buckets start: after the exact or the compact table.
    std::uint64_t dataOffset = DataOffset;

    // The start of bucket `i` by the table (i = PrefixCount: the data's end).
    std::uint64_t Toc(std::uint32_t i) const {
        if (!form.Compact())
            return Load64(map.Data() + TocOffset + 8 * i);
        const std::uint64_t group = Load64(map.Data() + GroupsOffset + 8 * (i / GroupRanges));
        return i % GroupRanges == 0 ? group
                                    : group + Load32(map.Data() + RangeStartsOffset + 4 * i);
    }

    // Checks the header page and the file size; throws IndexError for a
    // file that is not a whole index. The table of contents is checked where
    // it is used (TocOf), so opening costs the same for any size.
    void Check();

    [[noreturn]] void Changed() const {
        changed.store(true, std::memory_order_relaxed);
        throw IndexError("Indexdatei wurde während des Betriebs überschrieben oder gekürzt; der "
                         "Index ist nicht mehr lesbar (" +
                         file.string() + ")");
    }

    // After reads through the mapping: throws when they may have met another
    // file's bytes. Writing over a file in place (cp, a copy that keeps the
    // inode) cuts it to nothing first or writes the header first, so bytes
    // of the new file come with a new header; cutting it short takes the
    // trailer, and a page that is gone makes the mapping fault. Three words
    // read, most often from the processor's cache.
    void CheckUnchanged() const {
        std::atomic_thread_fence(std::memory_order_acquire); // the reads before come first
        if (map.Faulted() || changed.load(std::memory_order_relaxed) ||
            Load64(map.Data() + field::HeaderChecksum) != headerChecksum ||
            std::memcmp(map.Data() + dataEnd, TrailerMagic, TrailerSize) != 0)
            Changed();
    }

    // Runs `read` with the mapping under a fault guard and hands on its
    // result only when the file was not changed under it. A damaged bucket's
    // error stays that error unless the file was changed.
    template <class Read> auto Guarded(Read &&read) const {
        const sysio::FaultGuard guard(map);
        if (changed.load(std::memory_order_relaxed))
            Changed();
        try {
            auto result = read();
            CheckUnchanged();
            return result;
        } catch (const IndexError &) {
            CheckUnchanged();
            throw;
        }
    }

    [[noreturn]] void BadToc() const {
        CheckUnchanged(); // other bytes under the mapping say so instead
        Damaged(file, "Inhaltsverzeichnis ungültig");
    }

    // The bounds of the bucket of `prefix` from the table of contents: within
    // the buckets and in order, the first bucket at their start and the last
    // at their end. A wrong entry that passes makes its bucket's check fail,
    // since that is seeded with the prefix and covers the bucket's length;
    // for a range that looks empty, the buckets around it are checked.
    std::pair<std::uint64_t, std::uint64_t> TocOf(std::uint32_t prefix) const {
        const std::uint64_t first = Toc(prefix), last = Toc(prefix + 1);
        if (first < dataOffset || last < first || last > dataEnd ||
            (prefix == 0 && first != dataOffset) || (prefix + 1 == PrefixCount && last != dataEnd))
            BadToc();
        return {first, last};
    }

    bool IsVerified(std::uint32_t prefix) const {
        return (Verified(prefix).load(std::memory_order_relaxed) >> (prefix % 64) & 1) != 0;
    }
    void MarkVerified(std::uint32_t prefix) const {
        Verified(prefix).fetch_or(std::uint64_t(1) << (prefix % 64), std::memory_order_relaxed);
    }

    // An empty range has no bytes to check: a wrong entry that empties it
    // would hand its bytes to a neighbour. So the nearest bucket below and
    // above the run of empty ranges it is in are verified (they fail their
    // checks then), and the whole run is marked verified. Once per run.
    void CheckEmptyRun(std::uint32_t prefix, std::uint64_t at) const {
        std::uint32_t low = prefix, high = prefix + 1; // the run's ranges: [low, high)
        while (low > 0 && Toc(low - 1) == at)
            --low;
        while (high < PrefixCount && Toc(high + 1) == at)
            ++high;
        if (low > 0)
            VerifyNeighbour(low - 1);
        else if (at != dataOffset)
            BadToc();
        if (high < PrefixCount)
            VerifyNeighbour(high);
        else if (at != dataEnd)
            BadToc();
        for (std::uint32_t i = low; i < high; ++i)
            MarkVerified(i);
    }

    // Verifies the bucket of `prefix` once, straight through the mapping: not
    // through Bucket(), whose copy of a bucket is the thread's one buffer, so
    // that Bucket() never runs inside itself. Empty ranges are rare in a real
    // list: the page faults this costs instead of one read do not matter.
    void VerifyNeighbour(std::uint32_t prefix) const {
        if (IsVerified(prefix))
            return;
        const auto [first, last] = TocOf(prefix);
        const bucket::Reader verified(map.Data() + first, map.Data() + last, prefix, form, true);
        MarkVerified(prefix);
    }

    // The bucket of `prefix`; `sought`, when given, is the hash a lookup is
    // after. Runs under Guarded(). The reader may read the thread's copy of
    // the bucket (see below): it serves until the thread's next Bucket()
    // call, so a caller holds one reader at a time, and Bucket() calls
    // nothing that calls it again.
    bucket::Reader Bucket(std::uint32_t prefix, const Hash *sought = nullptr) const {
        if (sought && form.Compact()) {
            // Asks for the lines where the bucket and the sought hash's
            // entries most likely lie, from the starts of its group and the
            // next: a group's buckets are about equally long, so this lands
            // on their pages, and those misses overlap the one of the
            // range's own table entry instead of following it. (Written out
            // here: in a function of its own the compiler takes the
            // prefetches for work without effect and drops the call.)
            const std::uint8_t *const groups = map.Data() + GroupsOffset;
            const std::uint64_t from = Load64(groups + 8 * (prefix / GroupRanges));
            const std::uint64_t to = Load64(groups + 8 * (prefix / GroupRanges + 1));
            if (from >= dataOffset && to > from && to <= dataEnd) {
                const std::uint64_t length = (to - from) / GroupRanges;
                const std::uint64_t start = from + length * (prefix % GroupRanges);
                const std::uint64_t fraction = LoadBigEndian32(sought->data() + 2) >> 12 & 0xffff;
                __builtin_prefetch(map.Data() + start);
                __builtin_prefetch(map.Data() + std::min(start + 64, dataEnd - 1));
                __builtin_prefetch(map.Data() + start + (length * fraction >> 16));
            }
        }
        const auto [first, last] = TocOf(prefix);
        if (sought && last > first) {
            // The low bits fill most of a bucket, in the order of the hashes,
            // which are spread evenly: the sought hash's lie near the same
            // fraction of the bucket as its remainder of all remainders.
            // Asking for those lines now overlaps their miss with the
            // header's, which a lookup needs first.
            const std::uint64_t fraction = LoadBigEndian32(sought->data() + 2) >> 12 & 0xffff;
            const std::uint64_t guess = first + ((last - first) * fraction >> 16);
            for (std::uint64_t at = std::max(guess, first + 128) - 128;
                 at <= std::min(guess + 128, last - 1); at += 64)
                __builtin_prefetch(map.Data() + at);
            __builtin_prefetch(map.Data() + last - 1); // the escapes of large counts
        }
        const bool verify = !IsVerified(prefix);
        if (verify && last == first) {
            CheckEmptyRun(prefix, first);
            return bucket::Reader(nullptr, nullptr, prefix, form, false);
        }
        const std::uint8_t *begin = map.Data() + first;
        const std::uint8_t *end = map.Data() + last;
        // Verifying reads the whole bucket (and a lookup may read 8 bytes
        // past it), most often from the disk on its first use: one pread
        // of it costs less than page faults, and leaves it in the page cache
        // for the mapping. The copy serves until the thread's next bucket.
        // A bucket larger than any of a real list (a wrong entry in the
        // table may make one of gigabytes) is checked through the mapping.
        constexpr std::uint64_t CopiedMax = std::uint64_t(64) << 20;
        thread_local std::vector<std::uint8_t> firstUse;
        if (verify && last > first && last - first <= CopiedMax) {
            firstUse.resize(last + 8 - first);
            if (map.ReadAt(first, last + 8 - first, firstUse.data())) {
                begin = firstUse.data();
                end = begin + (last - first);
            }
        }
        // A lookup reads the bucket's first lines (header, count fields, upper
        // bitmap), each found from the last: asking for them at once overlaps
        // their misses.
        for (const std::uint8_t *line = begin; line < end && line < begin + 256; line += 64)
            __builtin_prefetch(line);
        bucket::Reader reader(begin, end, prefix, form, verify);
        if (verify) // (bytes of a changed file may verify too, but then the index is done)
            MarkVerified(prefix);
        return reader;
    }
};

Index::Index(std::unique_ptr<Impl> impl)
    : FImpl(std::move(impl)) {}
Index::Index(Index &&) noexcept = default;
Index &Index::operator=(Index &&) noexcept = default;
Index::~Index() = default;

Index Index::Open(const std::filesystem::path &file) {
    auto impl = std::make_unique<Impl>(file, file::MapIndex(file));
    // A file cut short while it is read here makes the mapping fault: the
    // checks then read zeros, and the error says what happened.
    const sysio::FaultGuard guard(impl->map);
    try {
        impl->Check();
    } catch (const IndexError &) {
        if (impl->map.Faulted())
            Incomplete(file, "während des Öffnens gekürzt");
        throw;
    }
    if (impl->map.Faulted())
        Incomplete(file, "während des Öffnens gekürzt");
    impl->map.Random(impl->dataOffset, impl->dataEnd - impl->dataOffset);
    return Index(std::move(impl));
}

void Index::Impl::Check() {
    const std::uint8_t *data = map.Data();
    const std::uint64_t size = map.Size();

    if (size < sizeof Magic || std::memcmp(data, Magic, sizeof Magic) != 0)
        throw IndexError("Keine Indexdatei (Kennung fehlt): " + file.string());
    if (size < HeaderSize)
        Incomplete(file, "Kopf abgeschnitten");
    headerChecksum = Load64(data + field::HeaderChecksum);
    if (headerChecksum != HeaderChecksum(data))
        Damaged(file, "Prüfsumme des Kopfes stimmt nicht");
    const std::uint32_t version = Load32(data + field::Version);
    if (version == FirstCompactVersion)
        throw IndexError("Indexdatei ist ein kompakter Index in einem früheren Format (2); bitte "
                         "neu erstellen, mit \"lekmora-index compact\" aus dem genauen Index oder "
                         "\"lekmora-index build --compact\" aus der Liste: " +
                         file.string());
    if (version != Version && version != CompactVersion)
        throw IndexError("Indexdatei hat das Format " + std::to_string(version) +
                         ", unterstützt werden die Formate " + std::to_string(Version) + " und " +
                         std::to_string(CompactVersion) + ": " + file.string());
    const std::uint8_t kindByte = data[field::Kind];
    if (kindByte != std::uint8_t(HashKind::Sha1) && kindByte != std::uint8_t(HashKind::Ntlm))
        Damaged(file, "unbekannte Hash-Art");
    form.kind = HashKind(kindByte);
    if (version == CompactVersion) { // format 1 does not look at these bytes
        const unsigned keptBits = data[field::KeptBits];
        if (data[field::Form] != CompactForm || keptBits < KeptBitsMin || keptBits > KeptBitsMax)
            Damaged(file, "unbekannte Form des Index");
        form.keptBits = keptBits;
        merged = Load64(data + field::Merged);
        dataOffset = CompactDataOffset;
    }
    const std::uint64_t expectedSize = Load64(data + field::FileSize);
    if (size < expectedSize)
        Incomplete(file, std::to_string(size) + " von " + std::to_string(expectedSize) + " Bytes");
    if (size > expectedSize)
        Damaged(file, std::to_string(size) + " statt " + std::to_string(expectedSize) + " Bytes");
    dataEnd = Load64(data + field::DataEnd);
    if (dataEnd < dataOffset || dataEnd > size || size - dataEnd != TrailerSize)
        Damaged(file, "Größenangaben im Kopf ungültig");
    if (std::memcmp(data + dataEnd, TrailerMagic, TrailerSize) != 0)
        Damaged(file, "Endkennung fehlt");
    const std::uint32_t originLength = Load32(data + field::OriginLength);
    if (originLength > OriginMax)
        Damaged(file, "Herkunftsangabe ungültig");
    entryCount = Load64(data + field::EntryCount);
    source.origin.assign(reinterpret_cast<const char *>(data + OriginOffset), originLength);
    source.createdUnix = std::int64_t(Load64(data + field::Created));
    tocChecksum = Load64(data + field::TocChecksum);
    dataChecksum = Load64(data + field::DataChecksum);
}

HashKind Index::Kind() const {
    return FImpl->form.kind;
}
IndexForm Index::Form() const {
    return FImpl->form.Compact() ? IndexForm::Compact : IndexForm::Exact;
}
unsigned Index::KeptBits() const {
    return FImpl->form.keptBits;
}
std::uint64_t Index::MergedCount() const {
    return FImpl->merged;
}
double Index::FalseAlarmRate() const {
    if (!FImpl->form.Compact())
        return 0;
    return std::ldexp(double(FImpl->entryCount), -int(20 + FImpl->form.keptBits));
}
std::uint64_t Index::EntryCount() const {
    return FImpl->entryCount;
}
const SourceInfo &Index::Source() const {
    return FImpl->source;
}
std::uint64_t Index::FileSize() const {
    return FImpl->map.Size();
}

std::optional<std::uint64_t> Index::Lookup(const Hash &hash) const {
    return FImpl->Guarded([&] { return FImpl->Bucket(PrefixOf(hash), &hash).Lookup(hash); });
}

std::vector<Entry> Index::Range(std::uint32_t prefix) const {
    if (FImpl->form.Compact())
        throw IndexError(bucket::CompactHasNoRanges);
    if (prefix >= PrefixCount)
        return {};
    return FImpl->Guarded([&] {
        std::vector<Entry> entries;
        FImpl->Bucket(prefix).AppendEntries(entries);
        return entries;
    });
}

RangeMeta Index::Entries(std::uint32_t prefix, std::vector<Entry> &entries) const {
    entries.clear();
    if (prefix >= PrefixCount)
        return {};
    return FImpl->Guarded([&] {
        const bucket::Reader bucket = FImpl->Bucket(prefix);
        bucket.AppendEntries(entries);
        return bucket.Meta();
    });
}

std::string Index::RangeText(std::uint32_t prefix) const {
    if (FImpl->form.Compact())
        throw IndexError(bucket::CompactHasNoRanges);
    if (prefix >= PrefixCount)
        return {};
    return FImpl->Guarded([&] {
        std::string text;
        FImpl->Bucket(prefix).AppendText(text);
        return text;
    });
}

RangeMeta Index::Meta(std::uint32_t prefix) const {
    if (prefix >= PrefixCount)
        return {};
    return FImpl->Guarded([&] { return FImpl->Bucket(prefix).Meta(); });
}

ServedRange Index::Serve(std::uint32_t prefix, std::string buffer) const {
    if (FImpl->form.Compact())
        throw IndexError(bucket::CompactHasNoRanges);
    ServedRange range;
    buffer.clear();
    range.text = std::move(buffer);
    if (prefix >= PrefixCount)
        return range;
    return FImpl->Guarded([&] {
        const bucket::Reader bucket = FImpl->Bucket(prefix);
        bucket.AppendText(range.text);
        range.meta = bucket.Meta();
        range.fingerprint = bucket.Fingerprint();
        return std::move(range);
    });
}

bool Index::VerifyChecksum() const {
    const Impl &impl = *FImpl;
    // Read with pread in pieces, not through the mapping: the kernel reads
    // ahead for a file that is not in memory (the mapping is set up for
    // random reads), and a file cut short meanwhile gives a short read, not
    // a fault. Pieces of a megabyte stay in the processor's cache between
    // the copy and the sum.
    constexpr std::uint64_t Piece = std::uint64_t(1) << 20;
    std::vector<std::uint8_t> buffer(Piece);
    int readError = 0;
    const auto sumOf = [&](std::uint64_t offset, std::uint64_t length) {
        Checksum sum;
        for (std::uint64_t done = 0; done < length;) {
            const std::uint64_t part = std::min(Piece, length - done);
            errno = 0;
            if (!impl.map.ReadAt(offset + done, part, buffer.data())) {
                readError = errno != 0 ? errno : EIO;
                return std::optional<std::uint64_t>();
            }
            sum.Update(buffer.data(), std::size_t(part));
            done += part;
        }
        return std::optional<std::uint64_t>(sum.Final());
    };
    return impl.Guarded([&] {
        const auto toc = sumOf(TocOffset, TocSizeOf(impl.form.Compact()));
        const auto data =
            toc ? sumOf(impl.dataOffset, impl.dataEnd - impl.dataOffset) : std::nullopt;
        if (!data) { // the file is shorter now, or the disk failed
            impl.CheckUnchanged();
            throw IndexError("Indexdatei kann nicht gelesen werden: " + impl.file.string() + ": " +
                             sysio::SystemErrorText(readError));
        }
        return *toc == impl.tocChecksum && *data == impl.dataChecksum;
    });
}

void Index::WriteCompact(const std::filesystem::path &file, unsigned keptBits,
                         const std::function<void(std::uint32_t rangesDone)> &progress) const {
    const Impl &impl = *FImpl;
    if (impl.form.Compact())
        throw IndexError("Der Index ist schon kompakt");
    if (keptBits == 0)
        throw IndexError("Ein kompakter Index behält mindestens " + std::to_string(KeptBitsMin) +
                         " Bits nach dem Präfix");
    IndexWriter writer(file, impl.form.kind, impl.source, keptBits);
    // The buckets are read in pieces of about 8 MB with plain reads (the
    // kernel reads ahead; the mapping is set up for random reads), each
    // piece ending 8 bytes after its last bucket as a bucket reader needs.
    constexpr std::uint64_t Piece = std::uint64_t(8) << 20;
    std::vector<std::uint8_t> piece;
    std::uint64_t pieceStart = 0, pieceEnd = 0; // file offsets of the buckets read
    std::vector<Entry> entries;
    ByteBuffer coded;
    impl.Guarded([&] {
        // Every entry of the table is used here, so each must start where the
        // one before ended: then every byte belongs to a verified bucket.
        std::uint64_t previous = DataOffset;
        for (std::uint32_t prefix = 0; prefix < PrefixCount; ++prefix) {
            if (progress && prefix % 4096 == 0)
                progress(prefix);
            const auto [first, last] = impl.TocOf(prefix);
            if (first != previous)
                impl.BadToc();
            previous = last;
            if (last == first)
                continue; // an empty range without ETag and Last-Modified
            if (last > pieceEnd) {
                pieceStart = first;
                pieceEnd = std::min(std::max(first + Piece, last), impl.dataEnd);
                piece.resize(pieceEnd + TrailerSize - pieceStart);
                errno = 0;
                if (!impl.map.ReadAt(pieceStart, piece.size(), piece.data())) {
                    const int error = errno != 0 ? errno : EIO;
                    impl.CheckUnchanged();
                    throw IndexError("Indexdatei kann nicht gelesen werden: " + impl.file.string() +
                                     ": " + sysio::SystemErrorText(error));
                }
            }
            const bucket::Reader reader(piece.data() + (first - pieceStart),
                                        piece.data() + (last - pieceStart), prefix, impl.form,
                                        true);
            entries.clear();
            reader.AppendEntries(entries);
            coded.clear();
            const std::uint64_t kept =
                bucket::Encode(coded, prefix, writer.Form(), entries, reader.Meta());
            writer.Place(prefix, coded.size(), kept, entries.size() - kept);
            writer.Emit(coded.Bytes());
        }
        return 0;
    });
    if (progress)
        progress(PrefixCount);
    writer.Finish();
}

} // namespace hashindex
