/*
 * Remembers signature prefixes under one mutex, with a hash set for lookup and an arrival-ordered
 * deque for expiry. Each remember() first drops expired entries, then checks for a repeat, and
 * only then for room.
 */
#include "auth/ReplayCache.h"

#include "protocol/Hex.h"

#include <cstring>

namespace corvane::relay {

std::size_t ReplayCache::KeyHash::operator()(const Key &key) const noexcept
{
    // The bytes are a signature's: already uniformly spread.
    std::size_t h = 0;
    // Takes the first sizeof(size_t) bytes of the 16-byte key, which is 8 on a 64-bit platform.
    std::memcpy(&h, key.data(), sizeof h);
    return h;
}

ReplayCache::Outcome ReplayCache::remember(std::string_view signatureHex, std::int64_t expiresMs, std::int64_t nowMs)
{
    Key key{};
    // Decodes at most the first 32 hex digits into the 16-byte key, two digits per byte ("a1"
    // gives 0xa1); a shorter text leaves the remaining bytes zero.
    for (std::size_t i = 0; i < key.size() && 2 * i + 1 < signatureHex.size(); ++i) {
        int hi = protocol::hexDigit(signatureHex[2 * i]);
        int lo = protocol::hexDigit(signatureHex[2 * i + 1]);
        key[i] = static_cast<std::uint8_t>((hi < 0 ? 0 : hi) * 16 + (lo < 0 ? 0 : lo));
    }
    std::lock_guard lock(mutex_);
    // Expiring first lets room freed by old entries count before the capacity check.
    expire(nowMs);
    if (seen_.contains(key)) {
        return Outcome::replayed;
    }
    // A full cache refuses the new signature without evicting anything.
    if (seen_.size() >= capacity_) {
        return Outcome::full;
    }
    seen_.insert(key);
    order_.push_back(Entry{expiresMs, key});
    return Outcome::fresh;
}

std::size_t ReplayCache::size() const
{
    std::lock_guard lock(mutex_);
    return seen_.size();
}

void ReplayCache::expire(std::int64_t nowMs)
{
    // The comparison is strict: an entry whose expiresMs equals nowMs is kept one more call.
    while (!order_.empty() && order_.front().expiresMs < nowMs) {
        seen_.erase(order_.front().key);
        order_.pop_front();
    }
}

} // namespace corvane::relay
