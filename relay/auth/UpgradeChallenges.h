#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane::relay {

// One-use challenges for the WebSocket upgrade: a signed GET of
// "/ws/challenge" gets a random text, which the user's signed upgrade names
// in its query; the upgrade takes it, so a recorded upgrade cannot be played
// again. A challenge lives `lifetimeMs`; a user holds a few at most (the
// oldest gives way), and all users together at most `capacity`.
class UpgradeChallenges {
public:
    UpgradeChallenges(std::int64_t lifetimeMs, std::size_t perUser, std::size_t capacity)
        : lifetimeMs_(lifetimeMs), perUser_(perUser), capacity_(capacity)
    {
    }

    // A fresh challenge (hex), or nothing when the relay holds too many.
    std::optional<std::string> issue(const std::string &userId, std::int64_t nowMs);
    // True (once) when the challenge was issued to this user and is still alive.
    bool take(const std::string &userId, const std::string &challenge, std::int64_t nowMs);

private:
    struct Issued {
        std::string challenge;
        std::int64_t expiresMs;
    };
    void expire(std::int64_t nowMs);

    std::int64_t lifetimeMs_;
    std::size_t perUser_;
    std::size_t capacity_;
    std::mutex mutex_;
    std::size_t count_ = 0;
    std::unordered_map<std::string, std::vector<Issued>> byUser_;
    std::deque<std::pair<std::int64_t, std::string>> expiries_; // (expiry, user), in issue order
};

} // namespace corvane::relay
