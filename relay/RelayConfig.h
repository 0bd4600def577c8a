#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane::relay {

struct RelayConfig {
    std::string bind = "127.0.0.1";
    std::uint16_t port = 3000;
    std::filesystem::path dataDir = "relay-data";
    std::optional<std::filesystem::path> releasesDir;
    // --store: "sqlite:PATH" or "postgres:CONNINFO"; empty: dataDir/relay.db.
    std::string store;
    // --bus: "redis://HOST:PORT" to work as one of several nodes; empty: alone.
    std::string bus;

    // TLS: both set serves HTTPS and WSS; neither serves plain HTTP.
    std::optional<std::filesystem::path> tlsCertificate;
    std::optional<std::filesystem::path> tlsPrivateKey;

    // Abuse limits.
    // The longest message a client sends (10000 characters of up to 4 UTF-8
    // bytes, each taking up to 8 bytes of body) stays below it.
    std::size_t maxBodyBytes = 512 * 1024;
    std::int64_t maxStoredFramesPerUser = 10000;
    std::int64_t maxStoredBytesPerUser = 64ll * 1024 * 1024;
    double sendRatePerSecond = 20.0; // token bucket refill per user, every route acting for one
    double sendBurst = 200.0;        // token bucket size
    double addressRatePerSecond = 100.0; // any request, per client address
    double addressBurst = 1000.0;
    double bundleFetchRatePerSecond = 0.5; // pre-key bundle fetches per requester
    double bundleFetchBurst = 30.0;
    double registrationsPerAddressPerHour = 100.0; // new users per client address
    double registrationsPerMinute = 60.0;          // new users, the whole relay
    std::size_t maxQueuedFramesPerSocket = 4096;
    std::size_t maxQueuedBytesPerSocket = 8 * 1024 * 1024; // frames waiting to be written, replay included
    std::size_t maxReplayBytes = 64 * 1024 * 1024;         // stored frames all replays together hold in memory
    std::chrono::milliseconds writeTimeout{30000};         // one frame write
    std::size_t maxSocketsPerUser = 8;                     // WebSockets
    std::size_t maxConnectionsPerAddress = 256;            // HTTP and WebSocket connections
    std::size_t replayCacheEntries = 1000000;              // signatures remembered (~80 bytes each)

    int retentionDays = 30;
    std::int64_t walLimitBytes = 32ll * 1024 * 1024; // SQLite's log is checkpointed and cut back past it
    bool fullSync = true;    // synchronous=FULL: every commit on disk before /send answers
    bool benchEcho = false;  // GET /echo WebSocket for the benchmark
};

} // namespace corvane::relay
