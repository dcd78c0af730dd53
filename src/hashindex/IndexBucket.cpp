#include "IndexBucket.h"

#include "IndexFormat.h"

#include <algorithm>
#include <cstring>

namespace hashindex::bucket {

namespace {

using namespace format;

// Bytes 2.. of a hash hold its remainder (the high nibble of byte 2 is still prefix).
std::size_t RecordSize(HashKind kind) {
    return HashBytes(kind) - 2 + 8;
}

[[noreturn]] void Damaged(const char *what) {
    throw IndexError(std::string("Indexdatei beschädigt: ") + what);
}

} // namespace

void Encode(std::string &out, std::uint32_t prefix, HashKind kind, std::span<const Entry> entries,
            const RangeMeta &meta) {
    if (entries.empty() && meta.etag.empty() && meta.lastModified.empty())
        return; // an empty bucket takes no bytes
    const std::size_t start = out.size();
    out.append(4, '\0');
    PutVarint(out, entries.size());
    PutVarint(out, meta.etag.size());
    out += meta.etag;
    PutVarint(out, meta.lastModified.size());
    out += meta.lastModified;
    const std::size_t remainder = HashBytes(kind) - 2;
    for (const Entry &entry : entries) {
        out.append(reinterpret_cast<const char *>(entry.hash.data()) + 2, remainder);
        std::uint8_t count[8];
        Store64(count, entry.count);
        out.append(reinterpret_cast<const char *>(count), 8);
    }
    const auto *body = reinterpret_cast<const std::uint8_t *>(out.data()) + start;
    const std::uint64_t sum = ChecksumOf({body + 4, out.size() - start - 4}, prefix);
    Store32(reinterpret_cast<std::uint8_t *>(out.data()) + start, std::uint32_t(sum));
}

Reader::Reader(const std::uint8_t *begin, const std::uint8_t *end, std::uint32_t prefix,
               HashKind kind)
    : FPrefix(prefix)
    , FKind(kind) {
    if (begin == end)
        return;
    if (end - begin < 4)
        Damaged("Bereich zu kurz");
    if (std::uint32_t(ChecksumOf({begin + 4, std::size_t(end - begin - 4)}, prefix)) !=
        Load32(begin))
        Damaged("Prüfsumme eines Bereichs stimmt nicht");
    const std::uint8_t *p = begin + 4;
    std::uint64_t etagLength = 0, lastModifiedLength = 0;
    if (!GetVarint(p, end, FCount) || !GetVarint(p, end, etagLength) ||
        etagLength > std::uint64_t(end - p))
        Damaged("Bereichskopf ungültig");
    FEtag = {reinterpret_cast<const char *>(p), std::size_t(etagLength)};
    p += etagLength;
    if (!GetVarint(p, end, lastModifiedLength) || lastModifiedLength > std::uint64_t(end - p))
        Damaged("Bereichskopf ungültig");
    FLastModified = {reinterpret_cast<const char *>(p), std::size_t(lastModifiedLength)};
    p += lastModifiedLength;
    const std::uint64_t left = std::uint64_t(end - p);
    if (left % RecordSize(kind) != 0 || left / RecordSize(kind) != FCount)
        Damaged("Bereichsgröße stimmt nicht");
    FEntries = p;
}

std::optional<std::uint64_t> Reader::Lookup(const Hash &hash) const {
    const std::size_t record = RecordSize(FKind);
    const std::size_t remainder = record - 8;
    std::uint64_t low = 0, high = FCount;
    while (low < high) {
        const std::uint64_t middle = low + (high - low) / 2;
        const int order = std::memcmp(FEntries + middle * record, hash.data() + 2, remainder);
        if (order == 0)
            return Load64(FEntries + middle * record + remainder);
        if (order < 0)
            low = middle + 1;
        else
            high = middle;
    }
    return std::nullopt;
}

void Reader::ForEach(const std::function<void(const Hash &, std::uint64_t)> &visit) const {
    const std::size_t record = RecordSize(FKind);
    const std::size_t remainder = record - 8;
    Hash hash{};
    hash[0] = std::uint8_t(FPrefix >> 12);
    hash[1] = std::uint8_t(FPrefix >> 4);
    for (std::uint64_t i = 0; i < FCount; ++i) {
        const std::uint8_t *r = FEntries + i * record;
        std::memcpy(hash.data() + 2, r, remainder);
        hash[2] = std::uint8_t((FPrefix << 4) | (hash[2] & 0x0f));
        visit(hash, Load64(r + remainder));
    }
}

RangeMeta Reader::Meta() const {
    return {std::string(FEtag), std::string(FLastModified)};
}

} // namespace hashindex::bucket
