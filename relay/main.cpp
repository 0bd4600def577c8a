// corvane-relay: HTTP JSON API, WebSocket push and a durable offline queue.
#include "Clock.h"
#include "log/LogText.h"
#include "RelayConfig.h"
#include "api/RelayApi.h"
#include "server/NetworkThreads.h"
#include "server/Server.h"
#include "cluster/ClusterLink.h"
#include "metrics/Metrics.h"
#include "metrics/MetricsServer.h"
#include "metrics/MetricsSources.h"
#include "limits/SharedLimits.h"
#include "storage/StoreOption.h"
#include "storage/StorageWorker.h"
#include "ws/Hub.h"

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sodium.h>
#include <sqlite3.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

namespace asio = boost::asio;
using namespace corvane::relay;

namespace {

// Runs on the io_context until a timer wait fails: at once and then about hourly, it has the
// storage thread delete what is older than the retention window. A failed run is only logged; the
// loop goes on to the next round.
asio::awaitable<void> expireOldFrames(StorageWorker &storage, int retentionDays)
{
    // Days to milliseconds in 64 bits: 30 days is 2,592,000,000 ms, beyond the range of a 32-bit
    // int.
    const std::int64_t retentionMs = std::int64_t{retentionDays} * 24 * 60 * 60 * 1000;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        try {
            // The cutoff is computed anew each round, so it moves forward with the clock.
            std::int64_t cutoff = nowMs() - retentionMs;
            auto expire = [cutoff](Storage &s) { s.expireBefore(cutoff); };
            co_await storage.run(expire);
        } catch (const std::exception &e) {
            spdlog::error("expiry failed: {}", loggableError(e.what()));
        }
        timer.expires_after(std::chrono::hours(1));
        boost::system::error_code ec;
        // redirect_error puts a failed wait, such as a cancelled timer, into ec instead of
        // throwing, and the coroutine then ends quietly.
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            co_return;
        }
    }
}

} // namespace

// Parses the options into RelayConfig and checks the store, bus and metrics addresses (exit 2 on a
// bad one), then builds storage, network threads, hub, the optional cluster link and shared
// limits, API, server and metrics server. It runs the threads until SIGINT or SIGTERM stops them
// and stops the workers afterwards; an exception anywhere in that exits 1.
int main(int argc, char **argv)
{
    RelayConfig config;
    std::string releasesDir;
    std::string sync = "full";
    std::string logLevel = "info";

    CLI::App app{"corvane-relay: relays end-to-end encrypted messages between Corvane clients"};
    app.add_option("--bind", config.bind, "Address to listen on")->capture_default_str();
    app.add_option("--port", config.port, "Port to listen on (0 picks a free one)")->capture_default_str();
    app.add_option("--data-dir", config.dataDir, "Directory of the relay's database")->capture_default_str();
    app.add_option("--store", config.store,
                   "sqlite:PATH or postgres:CONNINFO (default: sqlite:DATA-DIR/relay.db)");
    app.add_option("--bus", config.bus, "redis://HOST:PORT: share the store with other relay nodes over Redis");
    int sweepSeconds = 5;
    // Values outside 1 to 86400 seconds are rejected by the parser.
    app.add_option("--sweep-seconds", sweepSeconds,
                   "With --bus: how often the node looks for frames whose hint it missed")
        ->check(CLI::Range(1, 86400))
        ->capture_default_str();
    app.add_option("--releases-dir", releasesDir, "Directory of signed releases (written by corvane-release sign) served by /version and /download/latest");
    app.add_option("--max-body-bytes", config.maxBodyBytes, "Largest request body")->capture_default_str();
    app.add_option("--max-stored-frames", config.maxStoredFramesPerUser, "Undelivered frames kept per recipient")
        ->capture_default_str();
    app.add_option("--send-rate", config.sendRatePerSecond, "Signed requests per second and user, on every route that acts for a user "
                   "(send, typing, ack, pre-key upload and fetch, groups, challenges): refill")
        ->capture_default_str();
    app.add_option("--send-burst", config.sendBurst, "Signed requests a user may make at once (the bucket --send-rate refills)")
        ->capture_default_str();
    app.add_option("--max-stored-bytes", config.maxStoredBytesPerUser, "Bytes of undelivered frames kept per recipient")
        ->capture_default_str();
    app.add_option("--address-rate", config.addressRatePerSecond, "Requests per second and client address (refill)")
        ->capture_default_str();
    app.add_option("--address-burst", config.addressBurst, "Requests a client address may make at once")
        ->capture_default_str();
    app.add_option("--bundle-fetch-rate", config.bundleFetchRatePerSecond,
                   "Pre-key bundle fetches per second and requester (refill)")
        ->capture_default_str();
    app.add_option("--bundle-fetch-burst", config.bundleFetchBurst, "Pre-key bundle fetches a requester may make at once")
        ->capture_default_str();
    app.add_option("--registrations-per-address", config.registrationsPerAddressPerHour,
                   "New users per client address and hour")
        ->capture_default_str();
    app.add_option("--registrations-per-minute", config.registrationsPerMinute, "New users per minute, all addresses")
        ->capture_default_str();
    app.add_option("--max-socket-bytes", config.maxQueuedBytesPerSocket,
                   "Bytes of frames waiting to be written to one WebSocket")
        ->capture_default_str();
    app.add_option("--max-replay-bytes", config.maxReplayBytes,
                   "Bytes of stored frames that replays to WebSockets hold in memory, all sockets together")
        ->capture_default_str();
    double writeTimeoutSeconds = 30;
    app.add_option("--write-timeout", writeTimeoutSeconds, "Seconds a WebSocket client has to take one frame")
        ->capture_default_str();
    app.add_option("--max-sockets-per-user", config.maxSocketsPerUser, "WebSockets one user may hold open")
        ->capture_default_str();
    app.add_option("--max-connections-per-address", config.maxConnectionsPerAddress,
                   "Connections one client address may hold open")
        ->capture_default_str();
    app.add_option("--replay-cache-entries", config.replayCacheEntries,
                   "Signatures remembered against replays (about 80 bytes each)")
        ->capture_default_str();
    std::string tlsCert;
    std::string tlsKey;
    auto *certOption = app.add_option("--tls-cert", tlsCert, "PEM certificate chain: serve HTTPS and WSS")
                           ->check(CLI::ExistingFile);
    auto *keyOption = app.add_option("--tls-key", tlsKey, "PEM private key of the certificate")->check(CLI::ExistingFile);
    // Each option needs the other, so giving only one of --tls-cert and --tls-key is a parse
    // error.
    certOption->needs(keyOption);
    keyOption->needs(certOption);
    app.add_option("--retention-days", config.retentionDays, "Days undelivered frames and delivery records are kept")
        ->capture_default_str();
    app.add_option("--wal-limit", config.walLimitBytes,
                   "Bytes of SQLite write-ahead log past which it is checkpointed and cut back (also when idle)")
        ->check(CLI::Range(std::int64_t{64 * 1024}, std::int64_t{1} << 40))
        ->capture_default_str();
    app.add_option("--sync", sync, "full: every commit on disk; normal: commits survive a crash of the relay")
        ->check(CLI::IsMember({"full", "normal"}))
        ->capture_default_str();
    // hardware_concurrency() may return 0 when unknown; the max keeps at least one thread.
    std::size_t networkThreads = std::max(1u, std::thread::hardware_concurrency());
    app.add_option("--network-threads", networkThreads, "Threads serving connections (default: one per core)")
        ->check(CLI::Range(1, 64));
    app.add_flag("--bench-echo", config.benchEcho, "Serve a WebSocket echo on /echo (benchmarks only)");
    std::string metricsBind;
    app.add_option("--metrics-bind", metricsBind,
                   "HOST:PORT to serve GET /metrics on (Prometheus text format); off when not given");
    // The last one given counts, so that a wrapper's default can be overridden.
    app.add_option("--log-level", logLevel, "trace, debug, info, warn, error or off")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->capture_default_str();
    // On --help or a parse error this macro returns from main with CLI11's exit code.
    CLI11_PARSE(app, argc, argv);

    // config.releasesDir stays unset when the option is not given, and the startup log then shows
    // "(none)".
    if (!releasesDir.empty()) {
        config.releasesDir = releasesDir;
    }
    config.fullSync = sync == "full";
    // Seconds to milliseconds, truncated: 2.5 gives 2500 ms, 0.0004 gives 0.
    config.writeTimeout = std::chrono::milliseconds(static_cast<std::int64_t>(writeTimeoutSeconds * 1000));
    // The key is set only together with a certificate; the needs() pair above has already ensured
    // both were given.
    if (!tlsCert.empty()) {
        config.tlsCertificate = tlsCert;
        config.tlsPrivateKey = tlsKey;
    }
    std::optional<boost::asio::ip::tcp::endpoint> metricsEndpoint;
    if (!metricsBind.empty()) {
        metricsEndpoint = MetricsServer::parseBind(metricsBind);
        if (!metricsEndpoint) {
            std::cerr << "--metrics-bind: expected HOST:PORT\n";
            return 2;
        }
    }
    // The default is SQLite in the data directory; an explicit --store replaces it, and a
    // malformed one throws invalid_argument, reported here with exit code 2.
    StoreOption store = StoreOption::sqliteIn(config.dataDir);
    std::optional<RedisBus::Address> bus;
    try {
        if (!config.store.empty()) {
            store = StoreOption::parse(config.store);
        }
    } catch (const std::invalid_argument &e) {
        std::cerr << "--store: " << e.what() << "\n";
        return 2;
    }
    if (!config.bus.empty()) {
        bus = RedisBus::parseUrl(config.bus);
        if (!bus) {
            std::cerr << "--bus: expected redis://HOST:PORT\n";
            return 2;
        }
    }

    // Logging is configured only after the option checks, which report on std::cerr.
    auto logger = spdlog::stderr_color_mt("corvane-relay");
    spdlog::set_default_logger(logger);
    spdlog::set_level(spdlog::level::from_str(logLevel));

    if (sodium_init() < 0) {
        spdlog::critical("libsodium could not be initialised");
        return 1;
    }
    // With SIGPIPE ignored, a write to a socket whose peer has closed fails with an error instead
    // of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    // SQLite's memory statistics take a process-wide lock on every allocation;
    // nothing here reads them. (Only possible before SQLite is first used.)
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

    // The try covers both startup and the whole run, so a failure in either is logged as critical
    // and gives exit code 1.
    try {
        std::filesystem::create_directories(config.dataDir);
        // Every job waiting when the storage thread comes round goes into one
        // commit: under load the disk flush, not the CPU, sets the pace, and a
        // cap of a few hundred jobs (a hundred-odd messages) split one flush's
        // worth of work over several.
        constexpr std::size_t kMaxBatch = 4096;
        // metrics is declared before everything that is given its address, so it is destroyed
        // after all of them.
        Metrics metrics;
        auto storage =
            std::make_unique<StorageWorker>(store.open(config.fullSync, config.walLimitBytes), kMaxBatch, &metrics);

        NetworkThreads threads(networkThreads);
        // Context 0 also carries the signal handler, the expiry coroutine, the cluster link and
        // the metrics server.
        asio::io_context &io = threads.context(0);
        Hub hub;
        std::unique_ptr<ClusterLink> cluster;
        if (bus) {
            // The cluster link is built on the hub and the storage worker and becomes the hub's
            // listener, so the hub reports to it.
            cluster = std::make_unique<ClusterLink>(*bus, hub, *storage, io, std::chrono::seconds(sweepSeconds), &metrics);
            hub.setListener(cluster.get());
        }
        // Nodes sharing a PostgreSQL store share their replay cache and limits there.
        std::unique_ptr<SharedLimits> shared;
        // Without PostgreSQL shared stays null, and the API and metrics sources receive a null
        // pointer.
        if (store.backend == StoreOption::Backend::postgres) {
            shared = std::make_unique<SharedLimits>(store.target, config);
        }
        RelayApi api(config, *storage, hub, shared.get(), &metrics);
        Server server(threads, config, api, hub, *storage, &metrics);
        // listen() runs before start() and returns the bound endpoint, which gives the real port
        // when --port is 0.
        auto endpoint = server.listen();
        const MetricsSources sources{metrics, *storage, hub, server.replays(), shared.get(), cluster.get(),
                                     store.backend == StoreOption::Backend::postgres};
        std::unique_ptr<MetricsServer> metricsServer;
        if (metricsEndpoint) {
            // The lambda captures sources by reference; metricsServer is declared after sources,
            // so it is destroyed first and the reference stays valid while it lives.
            auto render = [&sources] { return renderMetrics(sources); };
            metricsServer = std::make_unique<MetricsServer>(io, *metricsEndpoint, render);
            const auto bound = metricsServer->listen();
            spdlog::info("metrics on http://{}:{}/metrics", bound.address().to_string(), bound.port());
            metricsServer->start();
        }

        asio::signal_set signals(io, SIGINT, SIGTERM);
        // A failed wait returns without stopping anything; a signal stops the metrics server and
        // server, then the threads, which makes threads.run() below return.
        signals.async_wait([&](const boost::system::error_code &ec, int signal) {
            if (ec) {
                return;
            }
            spdlog::info("signal {}: shutting down", signal);
            if (metricsServer) {
                metricsServer->stop();
            }
            server.stop();
            threads.stop();
        });
        // Detached: nothing awaits the coroutine, and its own try/catch keeps expiry failures from
        // escaping.
        asio::co_spawn(io, expireOldFrames(*storage, config.retentionDays), asio::detached);
        if (cluster) {
            cluster->start();
            spdlog::info("node {} sharing its store over redis://{}:{}", cluster->nodeId(), bus->host, bus->port);
        }
        // The server starts only after the signal handler, expiry and cluster link are in place.
        server.start();

        // Written to stdout with the actual endpoint so that a caller using port 0 can read which
        // port was bound.
        std::cout << "corvane-relay listening on " << endpoint.address().to_string() << ":" << endpoint.port()
                  << std::endl;
        spdlog::info("serving {}", config.tlsCertificate ? "HTTPS and WSS" : "plain HTTP and WS");
        spdlog::info("data in {}, releases in {}", store.describe(),
                     config.releasesDir ? config.releasesDir->string() : std::string("(none)"));

        // Blocks until threads.stop(); only then are the cluster link and shared limits stopped,
        // both before the storage worker the cluster link was built on.
        threads.run();
        if (cluster) {
            cluster->stop();
        }
        if (shared) {
            shared->stop();
        }
        storage->stop();
        spdlog::info("stopped");
    } catch (const std::exception &e) {
        spdlog::critical("relay failed: {}", loggableError(e.what()));
        return 1;
    }
    return 0;
}
