// The hash list readers on arbitrary bytes: the whole-list reader of the
// text builder and the range-answer parser. Each gives entries in strict
// order, of the right range, counted at least once, or an IndexError;
// never a crash.
//
// The first byte chooses: bit 0 the hash kind (SHA-1 or NTLM), bit 1 the
// reader (whole list or one range answer); for a range answer the next
// three bytes are its prefix. The rest is the text.
#include "HashIndex.h"
#include "IndexText.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace hashindex;

namespace {

void CheckOrder(const Entry &previous, const Entry &entry, HashKind kind) {
    if (entry.count == 0 || text::Compare(previous.hash, entry.hash, HashBytes(kind)) >= 0)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4)
        return 0;
    const HashKind kind = data[0] & 1 ? HashKind::Ntlm : HashKind::Sha1;
    if (data[0] & 2) {
        const std::uint32_t prefix =
            (std::uint32_t(data[1]) << 16 | std::uint32_t(data[2]) << 8 | data[3]) % PrefixCount;
        const std::string_view body(reinterpret_cast<const char *>(data) + 4, size - 4);
        try {
            const std::vector<Entry> entries = ParseRangeText(body, prefix, kind);
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (PrefixOf(entries[i].hash) != prefix)
                    std::abort();
                if (i > 0)
                    CheckOrder(entries[i - 1], entries[i], kind);
            }
        } catch (const IndexError &) {
        }
        return 0;
    }
    // The whole-list reader on the text as one chunk of a list.
    const char *const begin = reinterpret_cast<const char *>(data) + 1;
    Entry previous;
    bool first = true;
    auto take = [&](const text::ListLine &line) {
        Entry entry;
        line.Store(entry);
        if (!first)
            CheckOrder(previous, entry, kind);
        first = false;
        previous = entry;
    };
    try {
        text::ListReader<decltype(take)>(kind, take).ReadSpan(begin, begin + (size - 1));
    } catch (const IndexError &) {
    }
    return 0;
}
