#pragma once

#include "launcher/ClusterServers.h"

#include <cstdlib>

namespace corvane::relay::test {

using ::corvane::relay::clusterServersMissing;
using ::corvane::relay::PostgresServer;
using ::corvane::relay::RedisServer;

// Skips the test when the servers are missing; under CI (where bootstrap
// installs them) a missing server fails the test instead.
#define CORVANE_REQUIRE_CLUSTER_SERVERS()                                                                          \
    do {                                                                                                           \
        if (auto why = ::corvane::relay::clusterServersMissing(); !why.empty()) {                                  \
            if (std::getenv("CI")) {                                                                               \
                FAIL() << why;                                                                                     \
            }                                                                                                      \
            GTEST_SKIP() << why;                                                                                   \
        }                                                                                                          \
    } while (0)

} // namespace corvane::relay::test
