#include "HashIndex.h"
#include "IndexBucket.h"
#include "IndexFile.h"
#include "IndexFormat.h"
#include "IndexText.h"

#include <algorithm>
#include <atomic>
#include <cstring>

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
        const std::uint8_t digit = text::HexValue[std::uint8_t(c)];
        if (digit == text::NotHex)
            return false;
        value = value << 4 | digit;
    }
    prefix = value;
    return true;
}

std::string PrefixText(std::uint32_t prefix) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string text(5, '0');
    for (int i = 4; i >= 0; --i, prefix >>= 4)
        text[std::size_t(i)] = Digits[prefix & 0xf];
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
    explicit Impl(file::Mapping mapping)
        : map(std::move(mapping)) {}

    file::Mapping map;
    std::uint64_t pageSize = file::PageSize();
    HashKind kind = HashKind::Sha1;
    std::uint64_t entryCount = 0;
    std::uint64_t dataEnd = 0;
    SourceInfo source;

    // One bit per bucket: its checksum and structure were verified. A bucket
    // is verified on first use only: a lookup that follows reads just the
    // few words it needs, and the page cache keeps what was verified.
    mutable std::unique_ptr<std::atomic<std::uint64_t>[]> verified =
        std::make_unique<std::atomic<std::uint64_t>[]>(PrefixCount / 64);

    std::uint64_t Toc(std::uint32_t i) const { return Load64(map.Data() + TocOffset + 8 * i); }
    // The bucket of `prefix`; `sought`, when given, is the hash a lookup is
    // after.
    bucket::Reader Bucket(std::uint32_t prefix, const Hash *sought = nullptr) const {
        const std::uint64_t first = Toc(prefix), last = Toc(prefix + 1);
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
        std::atomic<std::uint64_t> &word = verified[prefix / 64];
        const std::uint64_t bit = std::uint64_t(1) << (prefix % 64);
        const bool verify = (word.load(std::memory_order_relaxed) & bit) == 0;
        const std::uint8_t *begin = map.Data() + first;
        const std::uint8_t *end = map.Data() + last;
        // Verifying reads the whole bucket (and a lookup may read 8 bytes
        // past it), most often from the disk on its first use: one pread
        // of it costs less than page faults, and leaves it in the page cache
        // for the mapping. The copy serves until the thread's next bucket.
        thread_local std::vector<std::uint8_t> firstUse;
        if (verify && last > first) {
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
        bucket::Reader reader(begin, end, prefix, kind, verify);
        if (verify)
            word.fetch_or(bit, std::memory_order_relaxed);
        return reader;
    }
};

Index::Index(std::unique_ptr<Impl> impl)
    : FImpl(std::move(impl)) {}
Index::Index(Index &&) noexcept = default;
Index &Index::operator=(Index &&) noexcept = default;
Index::~Index() = default;

Index Index::Open(const std::filesystem::path &file) {
    auto impl = std::make_unique<Impl>(file::Mapping(file));
    const std::uint8_t *data = impl->map.Data();
    const std::uint64_t size = impl->map.Size();

    if (size < sizeof Magic || std::memcmp(data, Magic, sizeof Magic) != 0)
        throw IndexError("Keine Indexdatei (Kennung fehlt): " + file.string());
    if (size < HeaderSize)
        Incomplete(file, "Kopf abgeschnitten");
    if (Load64(data + field::HeaderChecksum) != HeaderChecksum(data))
        Damaged(file, "Prüfsumme des Kopfes stimmt nicht");
    const std::uint32_t version = Load32(data + field::Version);
    if (version != Version)
        throw IndexError("Indexdatei hat das Format " + std::to_string(version) +
                         ", unterstützt wird Format " + std::to_string(Version) + ": " +
                         file.string());
    const std::uint8_t kind = data[field::Kind];
    if (kind != std::uint8_t(HashKind::Sha1) && kind != std::uint8_t(HashKind::Ntlm))
        Damaged(file, "unbekannte Hash-Art");
    impl->kind = HashKind(kind);
    const std::uint64_t expectedSize = Load64(data + field::FileSize);
    if (size < expectedSize)
        Incomplete(file, std::to_string(size) + " von " + std::to_string(expectedSize) + " Bytes");
    if (size > expectedSize)
        Damaged(file, std::to_string(size) + " statt " + std::to_string(expectedSize) + " Bytes");
    impl->dataEnd = Load64(data + field::DataEnd);
    if (impl->dataEnd < DataOffset || impl->dataEnd > size || size - impl->dataEnd != TrailerSize)
        Damaged(file, "Größenangaben im Kopf ungültig");
    if (std::memcmp(data + impl->dataEnd, TrailerMagic, TrailerSize) != 0)
        Damaged(file, "Endkennung fehlt");
    const std::uint32_t originLength = Load32(data + field::OriginLength);
    if (originLength > OriginMax)
        Damaged(file, "Herkunftsangabe ungültig");
    impl->entryCount = Load64(data + field::EntryCount);
    impl->source.origin.assign(reinterpret_cast<const char *>(data + OriginOffset), originLength);
    impl->source.createdUnix = std::int64_t(Load64(data + field::Created));

    // Reading the whole table of contents checks it and keeps it resident, so
    // a lookup on a cold page cache costs one read of its bucket only.
    impl->map.WillNeed(TocOffset, TocSize);
    if (ChecksumOf({data + TocOffset, TocSize}) != Load64(data + field::TocChecksum))
        Damaged(file, "Prüfsumme des Inhaltsverzeichnisses stimmt nicht");
    std::uint64_t previous = DataOffset;
    if (impl->Toc(0) != DataOffset || impl->Toc(PrefixCount) != impl->dataEnd)
        Damaged(file, "Inhaltsverzeichnis ungültig");
    for (std::uint32_t i = 1; i <= PrefixCount; ++i) {
        const std::uint64_t offset = impl->Toc(i);
        if (offset < previous)
            Damaged(file, "Inhaltsverzeichnis ungültig");
        previous = offset;
    }
    impl->map.Random(DataOffset, impl->dataEnd - DataOffset);
    return Index(std::move(impl));
}

HashKind Index::Kind() const {
    return FImpl->kind;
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
    return FImpl->Bucket(PrefixOf(hash), &hash).Lookup(hash);
}

std::vector<Entry> Index::Range(std::uint32_t prefix) const {
    std::vector<Entry> entries;
    if (prefix < PrefixCount)
        FImpl->Bucket(prefix).AppendEntries(entries);
    return entries;
}

std::string Index::RangeText(std::uint32_t prefix) const {
    std::string text;
    if (prefix < PrefixCount)
        FImpl->Bucket(prefix).AppendText(text);
    return text;
}

RangeMeta Index::Meta(std::uint32_t prefix) const {
    if (prefix >= PrefixCount)
        return {};
    return FImpl->Bucket(prefix).Meta();
}

ServedRange Index::Serve(std::uint32_t prefix, std::string buffer) const {
    ServedRange range;
    buffer.clear();
    range.text = std::move(buffer);
    if (prefix >= PrefixCount)
        return range;
    const bucket::Reader bucket = FImpl->Bucket(prefix);
    bucket.AppendText(range.text);
    range.meta = bucket.Meta();
    range.fingerprint = bucket.Fingerprint();
    return range;
}

bool Index::VerifyChecksum() const {
    const std::uint8_t *data = FImpl->map.Data();
    return ChecksumOf({data + TocOffset, TocSize}) == Load64(data + field::TocChecksum) &&
           ChecksumOf({data + DataOffset, FImpl->dataEnd - DataOffset}) ==
               Load64(data + field::DataChecksum);
}

} // namespace hashindex
