/*
 * Holds per-node token buckets keyed by client address, user id or, for the relay-wide
 * registration cap, one empty key. Each kind of limit has its own mutex, so threads contend only
 * within one kind. A refusal becomes whole seconds to wait, never less than 1.
 */
#include "limits/RateLimits.h"

#include <boost/asio/ip/address.hpp>

#include <cmath>

namespace corvane::relay {

// Hourly and per-minute counts become per-second rates with the count as burst: 6 per hour refills
// at 6/3600 tokens a second.
RateLimits::RateLimits(const RelayConfig &config)
    : requests_(config.addressRatePerSecond, config.addressBurst),
      users_(config.sendRatePerSecond, config.sendBurst),
      bundleFetches_(config.bundleFetchRatePerSecond, config.bundleFetchBurst),
      registrationsByAddress_(config.registrationsPerAddressPerHour / 3600.0, config.registrationsPerAddressPerHour),
      registrations_(config.registrationsPerMinute / 60.0, config.registrationsPerMinute)
{
}

std::optional<int> RateLimits::take(std::mutex &mutex, TokenBuckets &buckets, const std::string &key)
{
    std::lock_guard lock(mutex);
    double wait = 0;
    if (buckets.take(key, TokenBuckets::Clock::now(), &wait)) {
        return std::nullopt;
    }
    // The wait is rounded up: 0.2 s gives 1, 2.1 s gives 3.
    return std::max(1, static_cast<int>(std::ceil(wait)));
}

std::optional<int> RateLimits::takeRequest(const std::string &address)
{
    return take(requestsMutex_, requests_, addressKey(address));
}

std::optional<int> RateLimits::takeUser(const std::string &userId)
{
    return take(usersMutex_, users_, userId);
}

std::optional<int> RateLimits::takeBundleFetch(const std::string &userId)
{
    return take(bundleFetchesMutex_, bundleFetches_, userId);
}

std::optional<int> RateLimits::takeRegistration(const std::string &address)
{
    std::lock_guard lock(registrationsMutex_);
    const auto now = TokenBuckets::Clock::now();
    double wait = 0;
    // The address is checked first, so refusals of one address never spend the relay-wide cap.
    if (!registrationsByAddress_.take(addressKey(address), now, &wait)) {
        return std::max(1, static_cast<int>(std::ceil(wait)));
    }
    if (!registrations_.take(std::string(), now, &wait)) {
        return std::max(1, static_cast<int>(std::ceil(wait)));
    }
    return std::nullopt;
}

// Unparsable and IPv4 text is returned as given.
std::string RateLimits::addressKey(const std::string &address)
{
    boost::system::error_code ec;
    auto parsed = boost::asio::ip::make_address(address, ec);
    if (ec || !parsed.is_v6()) {
        return address;
    }
    auto v6 = parsed.to_v6();
    if (v6.is_v4_mapped()) {
        // An IPv4-mapped IPv6 address shares its IPv4 address's key.
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    }
    auto bytes = v6.to_bytes();
    // Clears the interface half: 2001:db8::1 becomes "2001:db8::/64".
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

} // namespace corvane::relay
