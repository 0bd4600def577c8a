/*
 * Renders the relay's counters in the Prometheus text format and maps request paths to a bounded
 * set of route labels. Plain counters are relaxed atomics; requests by route and status sit in a
 * map under a mutex; each histogram keeps one count per bucket, which render() adds up into
 * cumulative "le" buckets. render() reads each value on its own, so one exposition is not a single
 * consistent snapshot of all counters.
 */
#include "metrics/Metrics.h"

#include "protocol/Routes.h"

#include <spdlog/fmt/fmt.h>

namespace corvane::relay {

namespace {

namespace route = protocol::route;

// The order must match Metrics::Limit, since limits_[i] is rendered under kLimitNames[i]; the
// static_assert catches a wrong count, not a swapped pair.
constexpr std::array kLimitNames{"requests",      "connections_per_address", "sockets_per_user",
                                 "socket_budget", "write_timeout",           "replay_budget"};
static_assert(kLimitNames.size() == static_cast<std::size_t>(Metrics::Limit::count));

// Writes the HELP line before the TYPE line for each metric name.
void header(std::string &out, std::string_view name, std::string_view type, std::string_view help)
{
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

template <typename Value>
void sample(std::string &out, std::string_view name, Value value, std::string_view labels = {})
{
    if (labels.empty()) {
        fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
    } else {
        // Doubled braces print literal ones: name x with labels a="1" and value 3 gives x{a="1"}
        // 3.
        fmt::format_to(std::back_inserter(out), "{}{{{}}} {}\n", name, labels, value);
    }
}

} // namespace

// Each return value views static storage (the static array or a literal), which is what lets
// requests_ keep string_view keys after the path is gone.
std::string_view Metrics::routeOf(std::string_view path)
{
    static constexpr std::array kExact{route::kHealth,          route::kRegister,     route::kRegisterIdentity,
                                       route::kPreKeyUpload,    route::kSend,         route::kSendBatch,
                                       route::kAck,             route::kAckBatch,     route::kAckReceipt,
                                       route::kGroupCreate,     route::kWebSocket,    route::kWebSocketChallenge,
                                       route::kVersion,         route::kDownloadLatest};
    for (const auto known : kExact) {
        if (path == known) {
            return known;
        }
    }
    // True for one non-empty segment after the prefix: with prefix P, P+"abc" matches, while P
    // alone and P+"a/b" do not.
    auto idAfter = [&](std::string_view prefix) {
        return path.size() > prefix.size() && path.starts_with(prefix) &&
               path.find('/', prefix.size()) == std::string_view::npos;
    };
    if (idAfter(route::kPreKeyStatusPrefix)) {
        return "/prekey/status/{id}";
    }
    if (idAfter(route::kPreKeyPrefix)) {
        return "/prekey/{id}";
    }
    if (idAfter(route::kIdentityPrefix)) {
        return "/identity/{id}";
    }
    if (path == "/download/latest.sig") {
        return "/download/latest.sig";
    }
    // Every path not matched above goes under this one label, so the number of label values stays
    // fixed.
    return "other";
}

void Metrics::countRequest(std::string_view path, unsigned status)
{
    const auto route = routeOf(path);
    // A 429 is also counted as a hit of the requests limit, before and outside the map's lock.
    if (status == 429) {
        countLimit(Limit::requests);
    }
    std::lock_guard lock(requestsMutex_);
    ++requests_[{route, status}];
}

template <std::size_t N>
void Metrics::Histogram<N>::observe(const std::array<double, N> &bounds, double value)
{
    std::size_t bucket = 0;
    // Finds the first bound not below the value: 5 with the batch bounds stops at index 3 (bound
    // 8), and anything above the last bound lands in counts[N].
    while (bucket < N && value > bounds[bucket]) {
        ++bucket;
    }
    counts[bucket].fetch_add(1, std::memory_order_relaxed);
    total.fetch_add(1, std::memory_order_relaxed);
    // fetch_add on std::atomic<double> needs C++20.
    sum.fetch_add(value, std::memory_order_relaxed);
}

template <std::size_t N>
void Metrics::Histogram<N>::render(std::string &out, std::string_view name, const std::array<double, N> &bounds) const
{
    // Prometheus buckets are cumulative: counts 2 and 3 in the first two buckets render le="1" as
    // 2 and le="2" as 5.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < N; ++i) {
        cumulative += counts[i].load(std::memory_order_relaxed);
        fmt::format_to(std::back_inserter(out), "{}_bucket{{le=\"{}\"}} {}\n", name, bounds[i], cumulative);
    }
    // The +Inf bucket adds the overflow count and so equals the sum of all bucket counts read
    // here, which need not match total read a moment later.
    cumulative += counts[N].load(std::memory_order_relaxed);
    fmt::format_to(std::back_inserter(out), "{}_bucket{{le=\"+Inf\"}} {}\n", name, cumulative);
    fmt::format_to(std::back_inserter(out), "{}_sum {}\n{}_count {}\n", name, sum.load(std::memory_order_relaxed), name,
                   total.load(std::memory_order_relaxed));
}

void Metrics::countBatch(std::size_t jobs, std::chrono::steady_clock::duration took)
{
    batchSizes_.observe(kBatchBuckets, static_cast<double>(jobs));
    batchSeconds_.observe(kLatencyBuckets, std::chrono::duration<double>(took).count());
}

std::string Metrics::render(const StorageState &storage, const Gauges &gauges) const
{
    std::string out;
    // Reserving up front spares most reallocations while the text grows.
    out.reserve(8 * 1024);
    header(out, "corvane_relay_requests_total", "counter", "HTTP requests answered, by route and status.");
    {
        // The lock is held only while the per-route request lines are written.
        std::lock_guard lock(requestsMutex_);
        for (const auto &[key, count] : requests_) {
            sample(out, "corvane_relay_requests_total", count,
                   fmt::format("route=\"{}\",status=\"{}\"", key.first, key.second));
        }
    }
    header(out, "corvane_relay_frames_stored_total", "counter", "Frames stored for their recipients (messages and receipts).");
    sample(out, "corvane_relay_frames_stored_total", framesStored_.load(std::memory_order_relaxed));
    header(out, "corvane_relay_frames_delivered_total", "counter", "Stored frames written to a WebSocket.");
    sample(out, "corvane_relay_frames_delivered_total", framesDelivered_.load(std::memory_order_relaxed));
    header(out, "corvane_relay_frames_from_hints_total", "counter",
           "Frames stored by another node and offered here from their hint, without a read of the store.");
    sample(out, "corvane_relay_frames_from_hints_total", framesFromHints_.load(std::memory_order_relaxed));
    // The queue gauges appear only when the storage thread reported both values.
    if (storage.queuedFrames && storage.queuedBytes) {
        header(out, "corvane_relay_queue_frames", "gauge", "Frames stored and not yet acknowledged.");
        sample(out, "corvane_relay_queue_frames", *storage.queuedFrames);
        header(out, "corvane_relay_queue_bytes", "gauge", "Bytes of the frames stored and not yet acknowledged.");
        sample(out, "corvane_relay_queue_bytes", *storage.queuedBytes);
    }
    header(out, "corvane_relay_commit_batch_size", "histogram", "Storage jobs per committed batch.");
    batchSizes_.render(out, "corvane_relay_commit_batch_size", kBatchBuckets);
    header(out, "corvane_relay_commit_batch_seconds", "histogram", "Time to run and commit one storage batch.");
    batchSeconds_.render(out, "corvane_relay_commit_batch_seconds", kLatencyBuckets);
    header(out, "corvane_relay_sockets_open", "gauge", "WebSockets open on this node.");
    sample(out, "corvane_relay_sockets_open", gauges.socketsOpen);
    header(out, "corvane_relay_replay_bytes", "gauge", "Bytes of stored frames held in memory by replays.");
    sample(out, "corvane_relay_replay_bytes", gauges.replayBytes);
    header(out, "corvane_relay_limits_hit_total", "counter", "Requests, connections and sockets a limit turned away.");
    for (std::size_t i = 0; i < kLimitNames.size(); ++i) {
        sample(out, "corvane_relay_limits_hit_total", limits_[i].load(std::memory_order_relaxed),
               fmt::format("limit=\"{}\"", kLimitNames[i]));
    }
    // One header for both connections, written only when at least one reported, with each sample
    // labelled by its connection.
    if (storage.databaseUp || gauges.limitsDatabaseUp) {
        header(out, "corvane_relay_postgres_up", "gauge", "1 while the PostgreSQL connection is up, by connection.");
        if (storage.databaseUp) {
            sample(out, "corvane_relay_postgres_up", *storage.databaseUp ? 1 : 0, "connection=\"store\"");
        }
        if (gauges.limitsDatabaseUp) {
            sample(out, "corvane_relay_postgres_up", *gauges.limitsDatabaseUp ? 1 : 0, "connection=\"limits\"");
        }
    }
    // Present only with a PostgreSQL store, as the round-trip count comes from the store alone.
    if (storage.databaseRoundTrips) {
        header(out, "corvane_relay_postgres_round_trips_total", "counter",
               "Statements the store sent to PostgreSQL and waited for.");
        sample(out, "corvane_relay_postgres_round_trips_total", *storage.databaseRoundTrips);
    }
    if (gauges.redisUp) {
        header(out, "corvane_relay_redis_up", "gauge", "1 while this node is subscribed to the Redis bus.");
        sample(out, "corvane_relay_redis_up", *gauges.redisUp ? 1 : 0);
    }
    return out;
}

} // namespace corvane::relay
