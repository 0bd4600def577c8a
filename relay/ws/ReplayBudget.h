#pragma once

#include <atomic>
#include <cstddef>

namespace corvane::relay {

// The bytes of stored frames that replays to WebSockets may hold in memory
// at once, all sockets together: read from the store and not yet written.
// Shared by every network thread.
class ReplayBudget {
public:
    explicit ReplayBudget(std::size_t total) : total_(total) {}

    // Takes up to `wanted` bytes, as many as are left; 0 when none are.
    std::size_t take(std::size_t wanted)
    {
        std::size_t used = used_.load(std::memory_order_relaxed);
        for (;;) {
            if (used >= total_) {
                return 0;
            }
            const std::size_t granted = wanted < total_ - used ? wanted : total_ - used;
            if (used_.compare_exchange_weak(used, used + granted, std::memory_order_relaxed)) {
                return granted;
            }
        }
    }
    // Counts bytes held beyond a grant: a page always holds its first frame,
    // whatever its size, so one replay can overshoot by up to one frame.
    void takeAnyway(std::size_t bytes) { used_.fetch_add(bytes, std::memory_order_relaxed); }
    void give(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

    std::size_t used() const { return used_.load(std::memory_order_relaxed); }
    std::size_t total() const { return total_; }

private:
    const std::size_t total_;
    std::atomic<std::size_t> used_{0};
};

} // namespace corvane::relay
