#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

namespace corvane::relay {

class ClusterLink;
class Hub;
class Metrics;
class ReplayBudget;
class SharedLimits;
class StorageWorker;

// The parts of a running relay that /metrics reads from. `shared` and
// `cluster` are null on a node without them.
struct MetricsSources {
    const Metrics &metrics;
    StorageWorker &storage;
    const Hub &hub;
    const ReplayBudget &replays;
    const SharedLimits *shared = nullptr;
    const ClusterLink *cluster = nullptr;
    bool onPostgres = false;
};

// The exposition: the counters, plus what the storage thread reports (the
// queue, the database connection; when the store cannot be reached, a
// PostgreSQL store shows as down) and the gauges read from the others.
boost::asio::awaitable<std::string> renderMetrics(const MetricsSources &sources);

} // namespace corvane::relay
