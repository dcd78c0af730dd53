#include "RangeCache.h"

#include <algorithm>

namespace service {

RangeCache::RangeCache(Settings settings, UpstreamPort &upstream)
    : FSettings(std::move(settings))
    , FUpstream(upstream) {}

RangeLookup RangeCache::Find(const Entries &entries, const hashindex::Hash &digest) {
    const auto it =
        std::lower_bound(entries.begin(), entries.end(), digest,
                         [](const hashindex::Entry &entry, const hashindex::Hash &wanted) {
                             return entry.hash < wanted;
                         });
    RangeLookup lookup;
    if (it != entries.end() && it->hash == digest && it->count > 0) {
        lookup.outcome = RangeLookup::Outcome::Found;
        lookup.count = it->count;
    } else {
        lookup.outcome = RangeLookup::Outcome::NotFound;
    }
    return lookup;
}

void RangeCache::Lookup(const hashindex::Hash &digest, Done done) {
    const std::uint32_t prefix = hashindex::PrefixOf(digest);
    std::shared_ptr<const Entries> entries;
    {
        const std::lock_guard<std::mutex> hold(FLock);
        const auto cached = FCached.find(prefix);
        if (cached != FCached.end() && cached->second.expires > std::chrono::steady_clock::now()) {
            FUse.splice(FUse.begin(), FUse, cached->second.use);
            entries = cached->second.entries;
        } else {
            auto &waiters = FPending[prefix];
            waiters.push_back({digest, std::move(done)});
            if (waiters.size() > 1)
                return; // its fetch is on the way
        }
    }
    if (entries) {
        RangeLookup lookup = Find(*entries, digest);
        lookup.fromCache = true;
        done(std::move(lookup));
        return;
    }
    FUpstream.Get(FSettings.base + hashindex::PrefixText(prefix), {"Add-Padding: true"},
                  [this, prefix](UpstreamAnswer answer) { Fetched(prefix, std::move(answer)); });
}

void RangeCache::Fetched(std::uint32_t prefix, UpstreamAnswer answer) {
    RangeLookup failure;
    std::shared_ptr<const Entries> entries;
    using Outcome = UpstreamAnswer::Outcome;
    switch (answer.outcome) {
    case Outcome::Answered:
        if (answer.status == 200) {
            try {
                entries = std::make_shared<const Entries>(
                    hashindex::ParseRangeText(answer.body, prefix, hashindex::HashKind::Sha1));
            } catch (const std::exception &) { // IndexError, or no memory for it
                failure.outcome = RangeLookup::Outcome::Garbage;
            }
        } else if (answer.status == 429 || answer.status == 400 || answer.status == 403) {
            failure.outcome = RangeLookup::Outcome::Refused;
            failure.status = answer.status;
            failure.retryAfter = answer.retryAfter;
        } else {
            failure.outcome = RangeLookup::Outcome::Garbage;
            failure.status = answer.status;
        }
        break;
    case Outcome::TimedOut:
        failure.outcome = RangeLookup::Outcome::TimedOut;
        break;
    case Outcome::Busy:
        failure.outcome = RangeLookup::Outcome::Busy;
        break;
    case Outcome::TooLarge:
        failure.outcome = RangeLookup::Outcome::Garbage;
        break;
    case Outcome::Failed:
        failure.outcome = RangeLookup::Outcome::Failed;
        break;
    }

    std::vector<Waiter> waiters;
    {
        const std::lock_guard<std::mutex> hold(FLock);
        FLast.tried = true;
        FLast.answered = entries != nullptr;
        const auto pending = FPending.find(prefix);
        if (pending != FPending.end()) {
            waiters = std::move(pending->second);
            FPending.erase(pending);
        }
        if (entries && FSettings.maxRanges > 0 && FSettings.cacheTime.count() > 0) {
            auto cached = FCached.find(prefix);
            if (cached == FCached.end()) {
                FUse.push_front(prefix);
                cached = FCached.emplace(prefix, Cached{nullptr, {}, FUse.begin()}).first;
            } else {
                FUse.splice(FUse.begin(), FUse, cached->second.use);
            }
            cached->second.entries = entries;
            cached->second.expires = std::chrono::steady_clock::now() + FSettings.cacheTime;
            while (FCached.size() > FSettings.maxRanges) {
                FCached.erase(FUse.back());
                FUse.pop_back();
            }
        }
    }
    for (Waiter &waiter : waiters)
        waiter.done(entries ? Find(*entries, waiter.digest) : failure);
}

RangeCache::Health RangeCache::LastFetch() const {
    const std::lock_guard<std::mutex> hold(FLock);
    return FLast;
}

} // namespace service
