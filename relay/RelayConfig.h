#pragma once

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

    // Abuse limits.
    std::size_t maxBodyBytes = 256 * 1024;
    std::int64_t maxStoredFramesPerUser = 10000;
    double sendRatePerSecond = 20.0; // token bucket refill per user on /send
    double sendBurst = 200.0;        // token bucket size
    std::size_t maxQueuedFramesPerSocket = 4096;

    int retentionDays = 30;
    bool fullSync = true;    // synchronous=FULL: every commit on disk before /send answers
    bool benchEcho = false;  // GET /echo WebSocket for the benchmark
};

} // namespace corvane::relay
