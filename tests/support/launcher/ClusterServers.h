#pragma once

#include "launcher/RelayProcess.h"

#include <string>
#include <sys/types.h>

namespace corvane::relay {

// PostgreSQL and Redis servers of its own for a run of relay nodes (the
// several-node tests, the benchmark), from Debian's binaries.

// Why the servers cannot run here (their binaries are missing), or empty when they can.
std::string clusterServersMissing();

// A private PostgreSQL 15 server from Debian's binaries: its own cluster in a
// temporary directory, on a free loopback port, run as an unprivileged user
// when the tests run as root. Stopped (and its files removed) on destruction.
class PostgresServer {
public:
    // `durable`: the server flushes its commits to disk as a production one
    // does (for benchmarks); otherwise it skips every flush (tests).
    explicit PostgresServer(bool durable = false);
    ~PostgresServer();
    PostgresServer(const PostgresServer &) = delete;
    PostgresServer &operator=(const PostgresServer &) = delete;

    unsigned short port() const { return port_; }
    // A new, empty database; its libpq connection string.
    std::string createDatabase();

    // One server for the whole test program, started on first use.
    static PostgresServer &shared();

    // Stops the server (fast shutdown: connections are cut); start() brings
    // it back on the same port with the same databases.
    void stop();
    void start();
    // The postmaster's process id (its backends are its children).
    pid_t pid() const { return pid_; }

private:
    TempDir dir_;
    bool durable_ = false;
    pid_t pid_ = -1;
    unsigned short port_ = 0;
    int databases_ = 0;
};

// A private Redis server on a free loopback port, without persistence.
class RedisServer {
public:
    RedisServer();
    ~RedisServer();
    RedisServer(const RedisServer &) = delete;
    RedisServer &operator=(const RedisServer &) = delete;

    unsigned short port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
    // Stops the server; start() brings it back on the same port.
    void stop();
    void start();

private:
    TempDir dir_;
    pid_t pid_ = -1;
    unsigned short port_ = 0;
};

} // namespace corvane::relay
