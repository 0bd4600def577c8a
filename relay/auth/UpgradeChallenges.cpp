/*
 * Keeps each user's live challenges in a list under one mutex, with count_ holding the total
 * across all users. expiries_ lists (expiry, user) in issue order so that expire() can sweep from
 * its front. issue() and take() both expire first, so neither ever sees a dead challenge.
 */
#include "auth/UpgradeChallenges.h"

#include "protocol/Hex.h"

#include <sodium.h>

#include <algorithm>
#include <array>

namespace corvane::relay {

std::optional<std::string> UpgradeChallenges::issue(const std::string &userId, std::int64_t nowMs)
{
    std::array<std::uint8_t, 32> bytes{};
    // 32 random bytes, written as 64 hex digits.
    randombytes_buf(bytes.data(), bytes.size());
    std::string challenge = protocol::toHex(std::span<const std::uint8_t>(bytes.data(), bytes.size()));

    std::lock_guard lock(mutex_);
    expire(nowMs);
    // operator[] may create an empty list; the refusal path below erases it again so that no empty
    // list is left behind.
    auto &issued = byUser_[userId];
    // At the per-user limit the oldest challenge (the front) gives way, so the count stays the
    // same and the overall capacity is not checked on this path.
    if (issued.size() >= perUser_) {
        issued.erase(issued.begin());
        --count_;
    } else if (count_ >= capacity_) {
        if (issued.empty()) {
            byUser_.erase(userId);
        }
        return std::nullopt;
    }
    issued.push_back(Issued{challenge, nowMs + lifetimeMs_});
    ++count_;
    // Every issued challenge adds one queue entry; taking a challenge leaves its entry in place,
    // and expire() later pops it finding nothing to remove.
    expiries_.emplace_back(nowMs + lifetimeMs_, userId);
    return challenge;
}

bool UpgradeChallenges::take(const std::string &userId, const std::string &challenge, std::int64_t nowMs)
{
    std::lock_guard lock(mutex_);
    expire(nowMs);
    auto it = byUser_.find(userId);
    if (it == byUser_.end()) {
        return false;
    }
    auto &issued = it->second;
    auto match = std::find_if(issued.begin(), issued.end(), [&](const Issued &i) {
        // Lengths are compared first because sodium_memcmp needs two buffers of equal size; the
        // comparison itself is constant-time.
        return i.challenge.size() == challenge.size() &&
               sodium_memcmp(i.challenge.data(), challenge.data(), challenge.size()) == 0;
    });
    if (match == issued.end()) {
        return false;
    }
    issued.erase(match);
    --count_;
    if (issued.empty()) {
        byUser_.erase(it);
    }
    return true;
}

void UpgradeChallenges::expire(std::int64_t nowMs)
{
    // Uses <=: a challenge is dead at its expiry instant, so one issued at 1000 with a 500 ms
    // lifetime fails at 1500.
    while (!expiries_.empty() && expiries_.front().first <= nowMs) {
        auto it = byUser_.find(expiries_.front().second);
        if (it != byUser_.end()) {
            auto &issued = it->second;
            auto before = issued.size();
            // Removes every expired challenge of that user, not only the one this entry names;
            // later entries for the same user then find nothing.
            std::erase_if(issued, [&](const Issued &i) { return i.expiresMs <= nowMs; });
            // count_ falls by exactly the number of challenges removed.
            count_ -= before - issued.size();
            if (issued.empty()) {
                byUser_.erase(it);
            }
        }
        expiries_.pop_front();
    }
}

} // namespace corvane::relay
