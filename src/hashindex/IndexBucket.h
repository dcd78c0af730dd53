#pragma once

// One bucket: the entries of one 20-bit prefix with the range's ETag and
// Last-Modified, as laid out in docs/index-format.md. Internal.

#include "HashIndex.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace hashindex::bucket {

// Appends the bucket of `prefix` to `out`. Entries are sorted, unique, of
// this prefix and counted at least once (checked by the caller).
void Encode(std::string &out, std::uint32_t prefix, HashKind kind, std::span<const Entry> entries,
            const RangeMeta &meta);

// A checked view of one bucket in the mapped file. The constructor verifies
// the bucket's checksum and that its parts fill it exactly, and throws
// IndexError otherwise; after that every read stays inside the bucket (and
// the 8 bytes after it, which the file layout guarantees to exist).
class Reader {
public:
    Reader(const std::uint8_t *begin, const std::uint8_t *end, std::uint32_t prefix, HashKind kind);

    std::uint64_t Size() const { return FCount; }
    std::optional<std::uint64_t> Lookup(const Hash &hash) const;
    // Every entry in ascending order.
    void ForEach(const std::function<void(const Hash &, std::uint64_t)> &visit) const;
    RangeMeta Meta() const;

private:
    std::uint32_t FPrefix;
    HashKind FKind;
    std::uint64_t FCount = 0;
    std::string_view FEtag, FLastModified;
    const std::uint8_t *FEntries = nullptr;
};

} // namespace hashindex::bucket
