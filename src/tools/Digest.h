#pragma once

// The digest of a password as the list stores it: SHA-1 of its UTF-8 bytes,
// or NTLM (MD4 of its UTF-16LE form).

#include "HashIndex.h"

#include <string_view>

namespace indextool {

// Writes into `out` (a caller's buffer that it wipes), so no copy of the
// digest is left elsewhere. Throws ToolError for an NTLM digest of text that
// is not UTF-8.
void PasswordDigest(std::string_view password, hashindex::HashKind kind, hashindex::Hash &out);

// MD4 (RFC 1320): OpenSSL 3 keeps it in its legacy provider only.
std::array<std::uint8_t, 16> Md4(const std::uint8_t *data, std::size_t size);

} // namespace indextool
