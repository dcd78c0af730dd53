#include "IndexFormat.h"

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace hashindex::format {

namespace {

constexpr std::uint64_t Odd1 = 0x9e3779b97f4a7c15ull; // odd multipliers: bijective mixing
constexpr std::uint64_t Odd2 = 0xc2b2ae3d27d4eb4full;

std::uint64_t Mix(std::uint64_t v) {
    v ^= v >> 31;
    v *= Odd1;
    v ^= v >> 29;
    v *= Odd2;
    v ^= v >> 32;
    return v;
}

} // namespace

Checksum::Checksum(std::uint64_t seed) {
    for (int lane = 0; lane < 4; ++lane)
        FSum[lane] = Mix(seed + std::uint64_t(lane) * Odd1);
}

void Checksum::Blocks(const std::uint8_t *data, std::size_t blocks) {
#if defined(__SSE2__)
    // The same four lanes, two to a register (x86 is little-endian).
    __m128i s01 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(FSum));
    __m128i s23 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(FSum + 2));
    __m128i t01 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(FSumOfSums));
    __m128i t23 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(FSumOfSums + 2));
    for (std::size_t b = 0; b < blocks; ++b, data += 32) {
        s01 = _mm_add_epi64(s01, _mm_loadu_si128(reinterpret_cast<const __m128i *>(data)));
        s23 = _mm_add_epi64(s23, _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16)));
        t01 = _mm_add_epi64(t01, s01);
        t23 = _mm_add_epi64(t23, s23);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(FSum), s01);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(FSum + 2), s23);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(FSumOfSums), t01);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(FSumOfSums + 2), t23);
#else
    std::uint64_t s0 = FSum[0], s1 = FSum[1], s2 = FSum[2], s3 = FSum[3];
    std::uint64_t t0 = FSumOfSums[0], t1 = FSumOfSums[1], t2 = FSumOfSums[2], t3 = FSumOfSums[3];
    for (std::size_t b = 0; b < blocks; ++b, data += 32) {
        s0 += Load64(data);
        s1 += Load64(data + 8);
        s2 += Load64(data + 16);
        s3 += Load64(data + 24);
        t0 += s0;
        t1 += s1;
        t2 += s2;
        t3 += s3;
    }
    FSum[0] = s0, FSum[1] = s1, FSum[2] = s2, FSum[3] = s3;
    FSumOfSums[0] = t0, FSumOfSums[1] = t1, FSumOfSums[2] = t2, FSumOfSums[3] = t3;
#endif
}

void Checksum::Update(const std::uint8_t *data, std::size_t size) {
    FLength += size;
    if (FPendingSize > 0) {
        const std::size_t take = std::min(size, 32 - FPendingSize);
        std::memcpy(FPending + FPendingSize, data, take);
        FPendingSize += take;
        data += take;
        size -= take;
        if (FPendingSize < 32)
            return;
        Blocks(FPending, 1);
        FPendingSize = 0;
    }
    const std::size_t blocks = size / 32;
    Blocks(data, blocks);
    data += blocks * 32;
    size -= blocks * 32;
    std::memcpy(FPending, data, size);
    FPendingSize = size;
}

std::uint64_t Checksum::Final() const {
    Checksum last = *this;
    if (last.FPendingSize > 0) {
        std::memset(last.FPending + last.FPendingSize, 0, 32 - last.FPendingSize);
        last.Blocks(last.FPending, 1);
    }
    std::uint64_t h = Mix(FLength ^ Odd2);
    for (int lane = 0; lane < 4; ++lane) {
        h = Mix(h ^ last.FSum[lane]);
        h = Mix(h ^ last.FSumOfSums[lane]);
    }
    return h;
}

} // namespace hashindex::format
