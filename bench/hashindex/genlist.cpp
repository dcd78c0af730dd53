// Writes a sorted list of random password hashes with counts, as the leak
// lists come: "HASH:COUNT" lines, upper-case hex, CRLF or LF. Deterministic
// for a given count and seed, on every machine (own random generator and
// own sampling). Counts are heavy-tailed: about three quarters are 1 to 3,
// the largest of 10^8 reach tens of millions.
//
//   genlist COUNT [SEED] [--ntlm] [--crlf] > list.txt
//
// COUNT is the expected number of lines: each of the 2^20 ranges gets a
// Poisson-distributed share, so the real number differs by about its
// square root; it is printed to standard error at the end.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A counter stepped by an odd constant, each step through a 64-bit mixer:
// fast, and the same numbers on every machine.
class Random {
public:
    explicit Random(std::uint64_t seed)
        : FState(seed * 0x9e3779b97f4a7c15ull + 0x632be59bd9b4e019ull) {}
    std::uint64_t Next() {
        std::uint64_t z = (FState += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Uniform in (0, 1].
    double Unit() { return double((Next() >> 11) + 1) * 0x1.0p-53; }

private:
    std::uint64_t FState;
};

// Poisson by multiplying uniforms, in slices so exp(-mean) stays a normal double.
std::uint64_t Poisson(Random &random, double mean) {
    std::uint64_t total = 0;
    while (mean > 0) {
        const double slice = std::min(mean, 200.0);
        mean -= slice;
        const double limit = std::exp(-slice);
        double product = random.Unit();
        while (product > limit) {
            ++total;
            product *= random.Unit();
        }
    }
    return total;
}

// P(count >= k) = k^-1.1: about 53 % ones, 78 % at most 3.
std::uint64_t Count(Random &random) {
    const double v = std::pow(random.Unit(), -1.0 / 1.1);
    return v >= 1e12 ? std::uint64_t(1e12) : std::uint64_t(v);
}

struct Line {
    std::uint8_t hash[20];
    std::uint64_t count;
};

} // namespace

int main(int argc, char *argv[]) {
    std::uint64_t count = 0, seed = 1;
    bool ntlm = false, crlf = false;
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--ntlm")
            ntlm = true;
        else if (arg == "--crlf")
            crlf = true;
        else {
            std::uint64_t value = 0;
            const auto [end, error] = std::from_chars(arg.data(), arg.data() + arg.size(), value);
            if (error != std::errc() || end != arg.data() + arg.size() || positional >= 2) {
                std::fprintf(stderr, "Aufruf: genlist ANZAHL [STARTWERT] [--ntlm] [--crlf]\n");
                return 2;
            }
            (positional++ == 0 ? count : seed) = value;
        }
    }
    if (positional == 0) {
        std::fprintf(stderr, "Aufruf: genlist ANZAHL [STARTWERT] [--ntlm] [--crlf]\n");
        return 2;
    }

    static constexpr char Digits[] = "0123456789ABCDEF";
    const std::size_t bytes = ntlm ? 16 : 20;
    const double mean = double(count) / double(1 << 20);
    Random random(seed);
    std::vector<Line> lines;
    std::string out;
    out.reserve(std::size_t(1) << 22);
    std::uint64_t written = 0;
    for (std::uint32_t prefix = 0; prefix < (1u << 20); ++prefix) {
        lines.resize(Poisson(random, mean));
        for (Line &line : lines) {
            for (std::size_t b = 0; b < 20; b += 8) {
                const std::uint64_t r = random.Next();
                std::memcpy(line.hash + b, &r, std::min<std::size_t>(8, 20 - b));
            }
            std::memset(line.hash + bytes, 0, 20 - bytes);
            line.hash[0] = std::uint8_t(prefix >> 12);
            line.hash[1] = std::uint8_t(prefix >> 4);
            line.hash[2] = std::uint8_t(prefix << 4 | (line.hash[2] & 0x0f));
            line.count = Count(random);
        }
        std::sort(lines.begin(), lines.end(),
                  [](const Line &a, const Line &b) { return std::memcmp(a.hash, b.hash, 20) < 0; });
        const auto last = std::unique(lines.begin(), lines.end(), [](const Line &a, const Line &b) {
            return std::memcmp(a.hash, b.hash, 20) == 0;
        });
        for (auto it = lines.begin(); it != last; ++it) {
            char text[64];
            char *p = text;
            for (std::size_t b = 0; b < bytes; ++b) {
                *p++ = Digits[it->hash[b] >> 4];
                *p++ = Digits[it->hash[b] & 0xf];
            }
            *p++ = ':';
            p = std::to_chars(p, text + sizeof text, it->count).ptr;
            if (crlf)
                *p++ = '\r';
            *p++ = '\n';
            out.append(text, p);
            ++written;
        }
        if (out.size() > (std::size_t(1) << 22) - 4096) {
            if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size())
                return 1;
            out.clear();
        }
    }
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0)
        return 1;
    std::fprintf(stderr, "%llu Zeilen\n", static_cast<unsigned long long>(written));
    return 0;
}
