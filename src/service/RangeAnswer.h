#pragma once

// The pieces of a range answer beyond the stored lines: padding, the entity
// tag and HTTP dates for conditional requests.

#include "hashindex/HashIndex.h"

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace service {

constexpr std::size_t PaddedLinesLeast = 800;
constexpr std::size_t PaddedLinesMost = 1000;

// The range text with "SUFFIX:0" lines of random suffixes that are not in the
// range, sorted in among the real lines, so that the answer has a random
// number of lines between 800 and 1,000. A range with at least that many lines
// comes back as it is.
std::string PadRange(std::string_view text, hashindex::HashKind kind, std::mt19937_64 &random);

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
