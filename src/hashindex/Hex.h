#pragma once

// Hex digits both ways, for every reader and writer of hex text: the index's
// text lists and range answers, the service's request targets and escapes.
// Tables built at compile time, so the hot paths look a byte up and never
// branch on it.

#include <array>
#include <cstdint>

namespace hashindex::hex {

// The digits as the list writes them: upper case.
inline constexpr char Digits[] = "0123456789ABCDEF";

inline constexpr std::uint8_t NotHex = 0xff;

// The value of each byte read as a hex digit (either case), or NotHex.
inline constexpr std::array<std::uint8_t, 256> Values = [] {
    std::array<std::uint8_t, 256> values{};
    for (auto &value : values)
        value = NotHex;
    for (int c = 0; c < 10; ++c)
        values[std::size_t('0' + c)] = std::uint8_t(c);
    for (int c = 0; c < 6; ++c) {
        values[std::size_t('a' + c)] = std::uint8_t(10 + c);
        values[std::size_t('A' + c)] = std::uint8_t(10 + c);
    }
    return values;
}();

// The value of `c` as a hex digit, or NotHex.
constexpr std::uint8_t Value(char c) {
    return Values[std::uint8_t(c)];
}

// "000102…FF": the two digits of each byte value, at 2 * byte.
inline constexpr std::array<char, 512> Pairs = [] {
    std::array<char, 512> pairs{};
    for (std::size_t i = 0; i < 256; ++i) {
        pairs[2 * i] = Digits[i >> 4];
        pairs[2 * i + 1] = Digits[i & 0x0F];
    }
    return pairs;
}();

} // namespace hashindex::hex
