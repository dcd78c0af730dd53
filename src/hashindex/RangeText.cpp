#include "HashIndex.h"
#include "IndexFormat.h"
#include "IndexText.h"

#include <string_view>
#include <vector>

namespace hashindex {

using namespace format;

std::vector<Entry> ParseRangeText(std::string_view body, std::uint32_t prefix, HashKind kind) {
    std::vector<Entry> entries;
    if (prefix >= PrefixCount)
        throw IndexError("Ungültiger Bereich");
    const std::size_t digits = SuffixDigits(kind);
    const std::size_t bytes = HashBytes(kind);
    Entry entry;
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
        start = end + 1;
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

} // namespace hashindex
