#include "Pools.h"

namespace service {

std::string BufferPool::Take() {
    const std::lock_guard<std::mutex> hold(FLock);
    if (FFree.empty())
        return {};
    std::string buffer = std::move(FFree.back());
    FFree.pop_back();
    return buffer;
}

void BufferPool::Give(std::string buffer) {
    if (buffer.capacity() < MinBytes || buffer.capacity() > MaxBytes)
        return;
    buffer.clear();
    const std::lock_guard<std::mutex> hold(FLock);
    if (FFree.size() < Kept)
        FFree.push_back(std::move(buffer));
}

PadRandomPool::PadRandomPool(std::uint64_t seed)
    : FNextSeed(seed) {}

PadRandom PadRandomPool::Take() {
    const std::lock_guard<std::mutex> hold(FLock);
    if (FFree.empty())
        return PadRandom(FNextSeed++); // PadRandom spreads a seed over its whole state
    PadRandom random = FFree.back();
    FFree.pop_back();
    return random;
}

void PadRandomPool::Give(PadRandom random) {
    const std::lock_guard<std::mutex> hold(FLock);
    FFree.push_back(random);
}

} // namespace service
