#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::relay {

// The relay's counters for operators, written by every thread and read by
// the /metrics endpoint in the Prometheus text format. Counting is a relaxed
// atomic add (or, for requests by route and status, a short lock).
class Metrics {
public:
    // Limits that turned something away.
    enum class Limit {
        requests,              // a 429 answer (rates, quotas), by any route
        connectionsPerAddress, // a connection refused before it was read
        socketsPerUser,        // a WebSocket upgrade refused
        socketBudget,          // a WebSocket closed for frames it did not take
        writeTimeout,          // a WebSocket closed for a frame not taken in time
        replayBudget,          // a replay waited for the relay's replay budget
        count
    };

    // What the storage thread reports when asked (see StorageWorker).
    struct StorageState {
        std::optional<std::int64_t> queuedFrames;
        std::optional<std::int64_t> queuedBytes;
        std::optional<bool> databaseUp;                 // PostgreSQL only
        std::optional<std::uint64_t> databaseRoundTrips; // PostgreSQL only: statements sent by the store
    };
    // What the rest of the relay reports when asked.
    struct Gauges {
        std::size_t socketsOpen = 0;
        std::size_t replayBytes = 0;
        std::optional<bool> limitsDatabaseUp; // several nodes: the shared limits' connection
        std::optional<bool> redisUp;          // several nodes: the bus
    };

    // `path` is the request's path; its route is one of a fixed set of names
    // (ids in the path left out), so that clients cannot add label values.
    void countRequest(std::string_view path, unsigned status);
    void countFrameStored() { framesStored_.fetch_add(1, std::memory_order_relaxed); }
    void countFrameDelivered() { framesDelivered_.fetch_add(1, std::memory_order_relaxed); }
    // A frame another node stored, offered here from its hint without a read of the store.
    void countFrameFromHint() { framesFromHints_.fetch_add(1, std::memory_order_relaxed); }
    void countLimit(Limit limit) { limits_[static_cast<std::size_t>(limit)].fetch_add(1, std::memory_order_relaxed); }
    // A storage batch of `jobs` committed (or failed) after `took`.
    void countBatch(std::size_t jobs, std::chrono::steady_clock::duration took);

    // The whole exposition.
    std::string render(const StorageState &storage, const Gauges &gauges) const;

    // The route label a path is counted under.
    static std::string_view routeOf(std::string_view path);

private:
    static constexpr std::array<double, 13> kBatchBuckets{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096};
    static constexpr std::array<double, 12> kLatencyBuckets{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                            0.05,   0.1,   0.25,   0.5,   1,    2.5};
    template <std::size_t N>
    struct Histogram {
        std::array<std::atomic<std::uint64_t>, N + 1> counts{}; // the last: above every bound
        std::atomic<std::uint64_t> total{0};
        std::atomic<double> sum{0};
        void observe(const std::array<double, N> &bounds, double value);
        void render(std::string &out, std::string_view name, const std::array<double, N> &bounds) const;
    };

    mutable std::mutex requestsMutex_;
    std::map<std::pair<std::string_view, unsigned>, std::uint64_t> requests_;
    std::atomic<std::uint64_t> framesStored_{0};
    std::atomic<std::uint64_t> framesDelivered_{0};
    std::atomic<std::uint64_t> framesFromHints_{0};
    std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Limit::count)> limits_{};
    Histogram<kBatchBuckets.size()> batchSizes_;
    Histogram<kLatencyBuckets.size()> batchSeconds_;
};

} // namespace corvane::relay
