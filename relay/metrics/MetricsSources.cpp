/*
 * Builds the /metrics text from the parts of a running relay. The storage figures are read on the
 * storage worker in one round trip, and the in-memory gauges are read directly. Both are passed to
 * Metrics::render.
 */
#include "metrics/MetricsSources.h"

#include "cluster/ClusterLink.h"
#include "limits/SharedLimits.h"
#include "metrics/Metrics.h"
#include "storage/StorageWorker.h"
#include "ws/Hub.h"
#include "ws/ReplayBudget.h"

namespace corvane::relay {

namespace {

struct StorageReading {
    Storage::QueueTotals totals;
    std::optional<bool> up;
    std::uint64_t roundTrips = 0;
};

} // namespace

boost::asio::awaitable<std::string> renderMetrics(const MetricsSources &sources)
{
    Metrics::StorageState state;
    try {
        // All three storage readings are taken inside one job, so they come back together as one
        // StorageReading.
        auto read = [](Storage &s) { return StorageReading{s.queueTotals(), s.databaseUp(), s.databaseRoundTrips()}; };
        const StorageReading got = co_await sources.storage.run(read);
        state.queuedFrames = got.totals.frames;
        state.queuedBytes = got.totals.bytes;
        state.databaseUp = got.up;
        if (sources.onPostgres) {
            state.databaseRoundTrips = got.roundTrips;
        }
    } catch (const std::exception &) {
        if (sources.onPostgres) {
            state.databaseUp = false;
        }
    }
    Metrics::Gauges gauges;
    gauges.socketsOpen = sources.hub.socketCount();
    gauges.replayBytes = sources.replays.used();
    // A null shared or cluster pointer leaves that gauge unset rather than reporting it as down.
    if (sources.shared) {
        gauges.limitsDatabaseUp = sources.shared->connected();
    }
    if (sources.cluster) {
        gauges.redisUp = sources.cluster->busConnected();
    }
    co_return sources.metrics.render(state, gauges);
}

} // namespace corvane::relay
