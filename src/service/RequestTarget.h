#pragma once

// What a request asks of the service, read from its request target alone:
// the endpoint and its value, decoded and checked. Plain C++, no I/O, so the
// fuzz target can run every byte sequence through it.

#include "hashindex/HashIndex.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace service {

enum class Endpoint { Password, Account, Range, Health, Unknown, Bad };

// The endpoint's name in the log.
std::string_view EndpointName(Endpoint endpoint);

struct Target {
    Endpoint endpoint = Endpoint::Unknown;
    hashindex::Hash digest{};                             // Password: SHA-1 of the password
    std::string address;                                  // Account: the decoded address
    std::uint32_t prefix = 0;                             // Range
    hashindex::HashKind kind = hashindex::HashKind::Sha1; // Range
    bool checkUpstream = false;                           // Health: "?check=upstream"
    std::string problem;                                  // Bad: why, in German
};

// Longest request target taken (path and query, as sent).
constexpr std::size_t MaxTargetBytes = 4096;

// Reads a request target such as "/api/v2/pwnedpassword/p%C3%A4ss".
// A password is percent-decoded ("+" is a blank, as the window escapes it)
// and digested over its UTF-8 bytes; 40 hex digits in either case are taken
// as the digest itself. Hex runs longer than 40 digits are refused as a
// mistyped digest. Bad escapes, a NUL, text that is not UTF-8 and overlong
// targets give Endpoint::Bad with a text.
Target ParseTarget(std::string_view target);

// Decodes "%XX" escapes (and "+" as a blank); false for a broken escape.
bool PercentDecode(std::string_view text, std::string &out);
// True for well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool IsUtf8(std::string_view text);
// One path segment escaped as the window escapes it: letters, digits and
// ! $ ' ( ) * - . @ _ stay, a blank becomes "+", every other byte "%XX".
std::string EscapeSegment(std::string_view utf8);
// The SHA-1 digest of the bytes.
hashindex::Hash Sha1Of(std::string_view bytes);

} // namespace service
