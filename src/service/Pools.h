#pragma once

// What answers use again instead of making anew: the buffers of range
// answers and the random generators of padding.

#include "RangeAnswer.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace service {

// Buffers of range answers (tens of kilobytes), so that an answer is not
// written into fresh memory (a page fault every few kilobytes). Keeps up to
// 64 of 4 KiB to 1 MiB, as many as connections may have answers being
// written at once under load. Thread-safe: Take and Give hold a lock for a
// few instructions. Nothing throws but Give's growth of its list (bad_alloc).
class BufferPool {
public:
    // An empty string, with a kept buffer's capacity when there is one.
    std::string Take();
    // Keeps the buffer for a later Take, unless it is too small, too large or
    // enough are kept.
    void Give(std::string buffer);

private:
    static constexpr std::size_t MinBytes = 4096, MaxBytes = std::size_t(1) << 20, Kept = 64;
    std::mutex FLock;
    std::vector<std::string> FFree; // under FLock
};

// Generators for padding, one taken for each padded answer, so that answers
// padded at once on several threads draw from states of their own. New ones
// are seeded from one seed drawn at construction. Thread-safe, as above.
class PadRandomPool {
public:
    explicit PadRandomPool(std::uint64_t seed);
    PadRandom Take();
    void Give(PadRandom random);

private:
    std::mutex FLock;
    std::uint64_t FNextSeed;      // under FLock
    std::vector<PadRandom> FFree; // under FLock
};

} // namespace service
