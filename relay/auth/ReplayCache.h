#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>
#include <unordered_set>

namespace corvane::relay {

// The signatures of accepted requests, kept until their timestamp leaves the
// time window (after that the window refuses the request anyway). Each entry
// is the first 16 bytes of the signature: Ed25519 signatures are unique per
// key and text, and nobody can make one that collides with another's prefix.
// At most `capacity` entries (about 80 bytes each); when full, new signed
// requests are refused until old entries expire.
class ReplayCache {
public:
    enum class Outcome { fresh, replayed, full };

    explicit ReplayCache(std::size_t capacity) : capacity_(capacity) {}

    // Records the signature (hex, as sent) that stays replayable until
    // `expiresMs`. `nowMs` drops what has expired.
    Outcome remember(std::string_view signatureHex, std::int64_t expiresMs, std::int64_t nowMs);

    std::size_t size() const;

private:
    using Key = std::array<std::uint8_t, 16>;
    struct KeyHash {
        std::size_t operator()(const Key &key) const noexcept;
    };
    struct Entry {
        std::int64_t expiresMs;
        Key key;
    };

    void expire(std::int64_t nowMs);

    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::unordered_set<Key, KeyHash> seen_;
    // In arrival order; expiry is checked from the front. An entry with a
    // later expiry holds those behind it a little longer, never shorter.
    std::deque<Entry> order_;
};

} // namespace corvane::relay
