// Index files from arbitrary bytes: opening one gives an index or an
// IndexError, and reading a bucket gives answers or an IndexError; never a
// crash or a read out of bounds.
//
// Byte 0, bit 0 chooses the mode.
//  - Whole file (bit 0 clear): the other bytes are the file, opened as an
//    index; when it opens, a few lookups and the whole-file check.
//  - One bucket (bit 0 set): bit 1 the hash kind, bit 2 whether the bucket
//    is verified (checksum and bit counts) before use, bit 3 whether its
//    checksum is made right first (so the deeper checks are reached), bit 4
//    whether it is a compact bucket and bits 5 to 7 its kept bits (8, 12,
//    16, 24, 28, 32, 36 or 40); bytes 1 to 3 the prefix; the rest the
//    bucket. A verified bucket whose entries come out in order must find
//    each of them again with its count.
#include "HashIndex.h"
#include "IndexBucket.h"
#include "IndexFormat.h"
#include "IndexText.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using namespace hashindex;

namespace {

void WholeFile(const uint8_t *data, size_t size) {
    // A file in memory: opened by its /proc path like any other file.
    const int fd = memfd_create("index", 0);
    if (fd < 0)
        return;
    if (size == 0 || ::write(fd, data, size) == ssize_t(size)) {
        try {
            const Index index = Index::Open("/proc/self/fd/" + std::to_string(fd));
            Hash hash{};
            for (std::size_t i = 0; i + 20 <= size && i < 2000; i += 97) {
                std::memcpy(hash.data(), data + i, 20);
                (void)index.Lookup(hash);
                (void)index.RangeText(PrefixOf(hash));
            }
            (void)index.VerifyChecksum();
        } catch (const IndexError &) {
        }
    }
    ::close(fd);
}

void OneBucket(const uint8_t *data, size_t size) {
    if (size < 4)
        return;
    const HashKind kind = data[0] & 2 ? HashKind::Ntlm : HashKind::Sha1;
    const bool verify = data[0] & 4;
    static constexpr unsigned KeptBits[8] = {8, 12, 16, 24, 28, 32, 36, 40};
    const bucket::Form form{kind, data[0] & 16 ? KeptBits[data[0] >> 5] : 0};
    const std::uint32_t prefix =
        (std::uint32_t(data[1]) << 16 | std::uint32_t(data[2]) << 8 | data[3]) % PrefixCount;
    // The file layout guarantees 8 readable bytes after every bucket.
    std::vector<std::uint8_t> bucket(data + 4, data + size);
    const std::size_t length = bucket.size();
    if ((data[0] & 8) && length >= 4)
        format::Store32(bucket.data(),
                        std::uint32_t(format::ChecksumOf({bucket.data() + 4, length - 4}, prefix)));
    bucket.resize(length + 8, 0);
    try {
        const bucket::Reader reader(bucket.data(), bucket.data() + length, prefix, form, verify);
        (void)reader.Meta();
        std::vector<Entry> entries;
        reader.ForEach([&](const Hash &hash, std::uint64_t count) {
            if (entries.size() < 4096)
                entries.push_back({hash, count});
        });
        bool ordered = true;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (PrefixOf(entries[i].hash) != prefix)
                std::abort();
            if (i > 0 && text::Compare(entries[i - 1].hash, entries[i].hash, HashBytes(kind)) >= 0)
                ordered = false;
        }
        for (const Entry &entry : entries)
            if (reader.Lookup(entry.hash) != entry.count && verify && ordered)
                std::abort();
        Hash probe{};
        for (std::size_t i = 4; i + 20 <= size && i < 400; i += 13) {
            std::memcpy(probe.data(), data + i, 20);
            probe[0] = std::uint8_t(prefix >> 12);
            probe[1] = std::uint8_t(prefix >> 4);
            probe[2] = std::uint8_t(prefix << 4 | (probe[2] & 0x0f));
            (void)reader.Lookup(probe);
        }
    } catch (const IndexError &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    if (data[0] & 1)
        OneBucket(data, size);
    else
        WholeFile(data + 1, size - 1);
    return 0;
}
