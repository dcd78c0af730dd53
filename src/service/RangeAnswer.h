#pragma once

// The pieces of a range answer beyond the stored lines: padding, the entity
// tag and HTTP dates for conditional requests.

#include "hashindex/HashIndex.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace service {

constexpr std::size_t PaddedLinesLeast = 800;
constexpr std::size_t PaddedLinesMost = 1000;

// The random numbers of padding (xoshiro256**, 32 bytes of state): padding
// hides the size of an answer from whoever watches the traffic, and its lines
// say ":0" to the client anyway, so it needs speed, not secrecy.
class PadRandom {
public:
    explicit PadRandom(std::uint64_t seed);
    std::uint64_t operator()();
    // A number below `bound` (at most 2^32), without a division.
    std::uint32_t Below(std::uint32_t bound) {
        return std::uint32_t(((*this)() >> 32) * bound >> 32);
    }

private:
    std::uint64_t FState[4];
};

// Writes into `out` (its memory used again) the range text with "SUFFIX:0"
// lines of random suffixes that are not in the range, sorted in among the
// real lines, so that the answer has a random number of lines between 800 and
// 1,000. A range with at least that many lines comes back as it is. The real
// lines must be sorted, as the index keeps them. About 20 µs for a small range.
void PadRange(std::string_view text, hashindex::HashKind kind, PadRandom &random, std::string &out);

// The strong entity tag of a range with this bucket fingerprint: the same
// across restarts and machines for the same index content, so that several
// services behind one balancer agree.
std::string EntityTag(std::uint64_t fingerprint);

// True when an If-None-Match value ("*" or a list of tags, weak or strong)
// names the tag.
bool TagMatches(std::string_view ifNoneMatch, std::string_view etag);

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string HttpDate(std::int64_t unixSeconds);
// Seconds since 1970 of an HTTP date in that form; nothing for anything else.
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

} // namespace service
