#pragma once

// Numbers, sizes and durations as a German reader writes them.

#include <cstdint>
#include <string>

namespace indextool {

// 1234567 → "1.234.567"
std::string Grouped(std::uint64_t value);
// 1, "Eintrag", "Einträge" → "1 Eintrag"; 2 → "2 Einträge"
std::string Counted(std::uint64_t value, const char *one, const char *many);
// 45.25, 1 → "45,3"
std::string Decimal(double value, int digits);
// 200 → "3 min 20 s"; 7500 → "2 h 05 min"
std::string Duration(double seconds);
// 1288490188 → "1,2 GiB"
std::string Size(std::uint64_t bytes);

} // namespace indextool
