#pragma once

#include "server/JobQueueWorker.h"
#include "storage/Storage.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace corvane::relay {

class Metrics;

// Owns the storage on a thread of its own, so disk waits never stall the
// network loop. Work waiting when the thread comes round is run as one batch:
// one transaction, one durable commit, each piece of work in its own unit.
// A coroutine awaiting run() resumes only after its batch is committed.
class StorageWorker {
public:
    // `metrics`, when given, counts every batch's size and time.
    explicit StorageWorker(std::unique_ptr<Storage> storage, std::size_t maxBatch = 256, Metrics *metrics = nullptr);
    ~StorageWorker();
    StorageWorker(const StorageWorker &) = delete;
    StorageWorker &operator=(const StorageWorker &) = delete;

    // Finishes the queued work and stops the thread.
    void stop();

    // Runs fn(storage) on the storage thread; the awaitable gives its result
    // once the batch holding it is committed, or throws what fn or the commit threw.
    // (Not a coroutine itself: the work is handed straight to the initiation.)
    template <typename Fn>
    auto run(const Fn &fn)
    {
        using Result = std::invoke_result_t<Fn &, Storage &>;
        namespace asio = boost::asio;
        if constexpr (std::is_void_v<Result>) {
            return asio::async_initiate<const asio::use_awaitable_t<> &, void(std::exception_ptr)>(
                [this](auto handler, Fn work) {
                    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                    auto executor = asio::get_associated_executor(*shared);
                    enqueue(Job{[work = std::move(work)](Storage &s) mutable { work(s); },
                                [shared, executor](std::exception_ptr error) {
                                    asio::post(executor, [shared, error]() { std::move(*shared)(error); });
                                }});
                },
                asio::use_awaitable, Fn(fn));
        } else {
            return asio::async_initiate<const asio::use_awaitable_t<> &, void(std::exception_ptr, Result)>(
                [this](auto handler, Fn work) {
                    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                    auto executor = asio::get_associated_executor(*shared);
                    auto result = std::make_shared<std::optional<Result>>();
                    enqueue(Job{[work = std::move(work), result](Storage &s) mutable { result->emplace(work(s)); },
                                [shared, executor, result](std::exception_ptr error) {
                                    asio::post(executor, [shared, error, result]() {
                                        std::move(*shared)(error, error || !*result ? Result{} : std::move(**result));
                                    });
                                }});
                },
                asio::use_awaitable, Fn(fn));
        }
    }

    // Runs fn(storage) on the storage thread with nobody waiting for it; a
    // failure is logged.
    template <typename Fn>
    void post(Fn fn)
    {
        enqueue(Job{std::move(fn), nullptr});
    }

private:
    struct Job {
        std::function<void(Storage &)> work;
        std::function<void(std::exception_ptr)> done; // empty: nobody waits
    };

    void enqueue(Job job) { worker_.enqueue(std::move(job)); }
    void runBatch(std::deque<Job> &jobs);
    // One transaction, each job in a unit of its own that fails alone.
    void runInUnits(std::deque<Job> &jobs, std::vector<std::exception_ptr> &errors,
                    std::optional<StorageError::Kind> &seen);
    // One transaction without units; run again without a job that failed.
    void runWithoutUnits(std::deque<Job> &jobs, std::vector<std::exception_ptr> &errors,
                         std::optional<StorageError::Kind> &seen);
    void maintain(bool idle);
    std::exception_ptr describe(std::exception_ptr error, std::optional<StorageError::Kind> &seen) const;

    std::unique_ptr<Storage> storage_;
    Metrics *metrics_;
    // Storage thread only: whether work came since the storage was last idle.
    bool busySinceIdle_ = false;
    JobQueueWorker<Job>::Clock::time_point lastBatch_{};
    // Last: its thread starts once the storage is in place.
    JobQueueWorker<Job> worker_;
};

} // namespace corvane::relay
