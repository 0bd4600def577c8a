#pragma once

#include "RelayConfig.h"
#include "server/JobQueueWorker.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::relay {

// The replay cache and the request limits of relay nodes that share one
// PostgreSQL store, kept in that database so that they hold across nodes: a
// signed request taken by one node is refused as a replay by every other, and
// a client spreading its requests over several nodes spends from one bucket.
//
// Checks from every network thread queue up for one thread with a connection
// of its own; it settles everything waiting with one statement that inserts
// the signatures (a signature already there is a replay; the primary key
// decides between nodes racing for the same one) and spends from the token
// buckets for the checks that are no replays (both in key order, so that
// nodes never deadlock). When the
// database cannot be reached a check throws StorageUnavailable (answered 503)
// and a new connection is tried after a growing delay.
class SharedLimits {
public:
    enum class Bucket { address, user, bundleFetch, registrationByAddress, registrations };
    struct Take {
        Bucket bucket;
        std::string key; // the address key, the user id; ignored for `registrations`
    };
    struct Check {
        std::string signatureHex; // empty: no replay check
        std::int64_t expiresMs = 0;
        std::vector<Take> takes; // spent only when the signature (if any) is fresh
    };
    struct Verdict {
        bool replayed = false;
        std::optional<int> retryAfter; // seconds, when a bucket was empty
    };

    SharedLimits(std::string conninfo, const RelayConfig &config);
    ~SharedLimits();
    SharedLimits(const SharedLimits &) = delete;
    SharedLimits &operator=(const SharedLimits &) = delete;

    // Whether its database connection is up (for operators).
    bool connected() const { return !outage_; }
    void stop();

    // Settles the check; the awaitable gives its verdict or throws
    // StorageUnavailable. (Not a coroutine: the check is copied into the job.)
    auto check(const Check &check)
    {
        namespace asio = boost::asio;
        return asio::async_initiate<const asio::use_awaitable_t<> &, void(std::exception_ptr, Verdict)>(
            [this](auto handler, Check copy) {
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                auto executor = asio::get_associated_executor(*shared);
                enqueue(Job{std::move(copy), [shared, executor](std::exception_ptr error, Verdict verdict) {
                                asio::post(executor, [shared, error, verdict]() { std::move(*shared)(error, verdict); });
                            }});
            },
            asio::use_awaitable, check);
    }

private:
    struct Job {
        Check check;
        std::function<void(std::exception_ptr, Verdict)> done;
    };
    struct Rule {
        double rate;
        double burst;
    };

    void enqueue(Job job) { worker_.enqueue(std::move(job)); }
    void runBatch(std::deque<Job> &batch);
    // What a bucket gave the batch, and what it has left.
    struct BucketState {
        Rule rule;
        int granted = 0;
        double tokens = 0;
    };
    std::vector<Verdict> settle(const std::deque<Job> &jobs);
    void handOut(const std::deque<Job> &jobs, std::map<std::string, BucketState> &buckets,
                 std::vector<Verdict> &verdicts) const;
    void housekeeping();
    struct Session; // the connection
    Session &session();
    void lost(const std::exception &error);
    Rule ruleOf(Bucket bucket) const;

    std::string conninfo_;
    const RelayConfig &config_;
    std::unique_ptr<Session> session_;
    std::chrono::steady_clock::time_point nextAttempt_{};
    std::chrono::milliseconds backoff_{0};
    std::atomic<bool> outage_{false}; // read by connected() on any thread
    std::chrono::steady_clock::time_point nextHousekeeping_{};

    // Last: its thread starts once the rest is in place.
    JobQueueWorker<Job> worker_;
};

} // namespace corvane::relay
