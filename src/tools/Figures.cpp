#include "Figures.h"

#include <cmath>
#include <cstdio>

namespace indextool {

std::string Grouped(std::uint64_t value) {
    std::string digits = std::to_string(value);
    for (auto at = std::ptrdiff_t(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(std::size_t(at), 1, '.');
    return digits;
}

std::string Counted(std::uint64_t value, const char *one, const char *many) {
    return Grouped(value) + " " + (value == 1 ? one : many);
}

std::string Decimal(double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    std::string result = text;
    for (char &c : result) {
        if (c == '.')
            c = ',';
    }
    return result;
}

std::string Duration(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0)
        return "?";
    const auto total = std::uint64_t(std::llround(seconds));
    char text[64];
    if (total < 60)
        std::snprintf(text, sizeof text, "%llu s", static_cast<unsigned long long>(total));
    else if (total < 3600)
        std::snprintf(text, sizeof text, "%llu min %02llu s",
                      static_cast<unsigned long long>(total / 60),
                      static_cast<unsigned long long>(total % 60));
    else
        std::snprintf(text, sizeof text, "%llu h %02llu min",
                      static_cast<unsigned long long>(total / 3600),
                      static_cast<unsigned long long>(total / 60 % 60));
    return text;
}

std::string Size(std::uint64_t bytes) {
    static constexpr const char *units[] = {"Bytes", "KiB", "MiB", "GiB", "TiB"};
    double value = double(bytes);
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    return unit == 0 ? Grouped(bytes) + " Bytes" : Decimal(value, 1) + " " + units[unit];
}

} // namespace indextool
