#pragma once

#include "launcher/RelayProcess.h"

#include <string>
#include <sys/types.h>

namespace corvane::relay::test {

// Why the servers of the several-node tests cannot run here (their Debian
// binaries are missing), or empty when they can.
std::string clusterServersMissing();

// Skips the test when the servers are missing; under CI (where bootstrap
// installs them) a missing server fails the test instead.
#define CORVANE_REQUIRE_CLUSTER_SERVERS()                                                                          \
    do {                                                                                                           \
        if (auto why = ::corvane::relay::test::clusterServersMissing(); !why.empty()) {                            \
            if (std::getenv("CI")) {                                                                               \
                FAIL() << why;                                                                                     \
            }                                                                                                      \
            GTEST_SKIP() << why;                                                                                   \
        }                                                                                                          \
    } while (0)

// A private PostgreSQL 15 server from Debian's binaries: its own cluster in a
// temporary directory, on a free loopback port, run as an unprivileged user
// when the tests run as root. Stopped (and its files removed) on destruction.
class PostgresServer {
public:
    PostgresServer();
    ~PostgresServer();
    PostgresServer(const PostgresServer &) = delete;
    PostgresServer &operator=(const PostgresServer &) = delete;

    unsigned short port() const { return port_; }
    // A new, empty database; its libpq connection string.
    std::string createDatabase();

    // One server for the whole test program, started on first use.
    static PostgresServer &shared();

private:
    TempDir dir_;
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
    std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
    // Stops the server; start() brings it back on the same port.
    void stop();
    void start();

private:
    TempDir dir_;
    pid_t pid_ = -1;
    unsigned short port_ = 0;
};

} // namespace corvane::relay::test
