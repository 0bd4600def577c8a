#pragma once

#include <chrono>
#include <string>
#include <unordered_map>

namespace corvane::relay {

// One token bucket per key (a user id, an address): `burst` tokens at most,
// refilled at `ratePerSecond`. take() spends one token when there is one;
// otherwise it tells how long until there is.
class TokenBuckets {
public:
    using Clock = std::chrono::steady_clock;

    TokenBuckets(double ratePerSecond, double burst) : rate_(ratePerSecond), burst_(burst) {}

    // True when a token was spent; else `wait` (when given) is the time in
    // seconds until the next token.
    bool take(const std::string &key, Clock::time_point now = Clock::now(), double *wait = nullptr);

private:
    struct Bucket {
        double tokens;
        Clock::time_point updated;
    };

    void forgetIdle(Clock::time_point now);

    double rate_;
    double burst_;
    std::unordered_map<std::string, Bucket> buckets_;
    Clock::time_point lastSweep_{};
};

} // namespace corvane::relay
