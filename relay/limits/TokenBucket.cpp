/*
 * Token buckets kept per key: take() first lets forgetIdle() drop buckets idle long enough to have
 * refilled, then creates a full bucket for a new key or refills an existing one by the time
 * elapsed, and spends one token.
 */
#include "limits/TokenBucket.h"

#include <algorithm>

namespace corvane::relay {

bool TokenBuckets::take(const std::string &key, Clock::time_point now, double *wait)
{
    forgetIdle(now);
    auto [it, inserted] = buckets_.try_emplace(key, Bucket{burst_, now});
    Bucket &bucket = it->second;
    if (!inserted) {
        std::chrono::duration<double> elapsed = now - bucket.updated;
        bucket.tokens = std::min(burst_, bucket.tokens + elapsed.count() * rate_);
        bucket.updated = now;
    }
    if (bucket.tokens < 1.0) {
        if (wait) {
            *wait = rate_ > 0 ? (1.0 - bucket.tokens) / rate_ : 3600.0;
        }
        return false;
    }
    bucket.tokens -= 1.0;
    return true;
}

void TokenBuckets::forgetIdle(Clock::time_point now)
{
    // A bucket that has had time to fill up again is the same as no bucket.
    if (now - lastSweep_ < std::chrono::minutes(1) || rate_ <= 0) {
        return;
    }
    lastSweep_ = now;
    std::chrono::duration<double> fill(burst_ / rate_);
    std::erase_if(buckets_, [&](const auto &entry) { return now - entry.second.updated > fill; });
}

} // namespace corvane::relay
