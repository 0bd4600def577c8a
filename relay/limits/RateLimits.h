#pragma once

#include "RelayConfig.h"
#include "limits/TokenBucket.h"

#include <mutex>
#include <optional>
#include <string>

namespace corvane::relay {

// The relay's request limits, shared by every network thread. Each take*
// spends from its buckets and gives nothing when allowed, or the seconds the
// client should wait (its Retry-After) when refused.
class RateLimits {
public:
    explicit RateLimits(const RelayConfig &config);

    // Any request from this client address.
    std::optional<int> takeRequest(const std::string &address);
    // Any request acting for this (authenticated) user.
    std::optional<int> takeUser(const std::string &userId);
    // A pre-key bundle fetch by this user (each takes a one-time pre-key).
    std::optional<int> takeBundleFetch(const std::string &userId);
    // A new registration from this address; also counts against the cap on
    // new registrations per minute for the whole relay.
    std::optional<int> takeRegistration(const std::string &address);

    // The key an address is limited under: IPv6 addresses by their /64,
    // since one client holds a whole /64.
    static std::string addressKey(const std::string &address);

private:
    static std::optional<int> take(std::mutex &mutex, TokenBuckets &buckets, const std::string &key);

    std::mutex requestsMutex_;
    TokenBuckets requests_;
    std::mutex usersMutex_;
    TokenBuckets users_;
    std::mutex bundleFetchesMutex_;
    TokenBuckets bundleFetches_;
    std::mutex registrationsMutex_;
    TokenBuckets registrationsByAddress_;
    TokenBuckets registrations_;
};

} // namespace corvane::relay
