#pragma once

// The digest of a password as the list stores it, and the UTF-8 check it
// rests on: SHA-1 of the password's UTF-8 bytes, or NTLM (MD4 of its UTF-16LE
// form). Shared by the service and the index tool, so both digest a password
// the same way. Plain C++: SHA-1 and MD4 are this file's own, so a program
// that checks passwords needs no crypto library loaded (and OpenSSL 3 keeps
// MD4 in its legacy provider only).

#include "HashIndex.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace hashindex {

// Zeroes memory in a way the compiler keeps (for secrets and their digests).
void Wipe(void *data, std::size_t size);

// True for well-formed UTF-8: no overlong forms, no surrogates, nothing
// beyond U+10FFFF, no sequence cut short. Linear in the size.
bool IsUtf8(std::string_view text);

// MD4 (RFC 1320) of `size` bytes. Wipes its working state.
std::array<std::uint8_t, 16> Md4(const std::uint8_t *data, std::size_t size);

// SHA-1 of the bytes as they are.
Hash Sha1Of(std::string_view bytes);

// Writes the digest of `password` as the list of `kind` stores it into the
// leading HashBytes(kind) bytes of `out` and zeroes the rest; `out` is the
// caller's buffer (which it wipes), so no other copy of the digest is left.
// SHA-1 takes the bytes as they are. NTLM needs UTF-16: for text that is not
// UTF-8 it returns false and leaves `out` zero. Wipes its working state.
bool DigestOf(HashKind kind, std::string_view password, Hash &out);

} // namespace hashindex
