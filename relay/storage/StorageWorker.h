#pragma once

#include "storage/Storage.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

namespace corvane::relay {

// Owns the storage on a thread of its own, so disk waits never stall the
// network loop. Work waiting when the thread comes round is run as one batch:
// one transaction, one durable commit, each piece of work in its own unit.
// A coroutine awaiting run() resumes only after its batch is committed.
class StorageWorker {
public:
    explicit StorageWorker(std::unique_ptr<Storage> storage, std::size_t maxBatch = 256);
    ~StorageWorker();
    StorageWorker(const StorageWorker &) = delete;
    StorageWorker &operator=(const StorageWorker &) = delete;

    // Finishes the queued work and stops the thread.
    void stop();

    template <typename Fn>
    auto run(Fn fn) -> boost::asio::awaitable<std::invoke_result_t<Fn &, Storage &>>
    {
        using Result = std::invoke_result_t<Fn &, Storage &>;
        if constexpr (std::is_void_v<Result>) {
            co_await submit([fn = std::move(fn)](Storage &s) mutable { fn(s); });
        } else {
            auto result = std::make_shared<std::optional<Result>>();
            co_await submit([fn = std::move(fn), result](Storage &s) mutable { result->emplace(fn(s)); });
            co_return std::move(**result);
        }
    }

private:
    struct Job {
        std::function<void(Storage &)> work;
        std::function<void(std::exception_ptr)> done;
    };

    boost::asio::awaitable<void> submit(std::function<void(Storage &)> work)
    {
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<> &, void(std::exception_ptr)>(
            [this, work = std::move(work)](auto handler) mutable {
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                auto executor = boost::asio::get_associated_executor(*shared);
                enqueue(Job{std::move(work), [shared, executor](std::exception_ptr error) {
                                boost::asio::post(executor, [shared, error]() { (*shared)(error); });
                            }});
            },
            boost::asio::use_awaitable);
    }

    void enqueue(Job job);
    void loop();
    void runBatch(std::deque<Job> &jobs);

    std::unique_ptr<Storage> storage_;
    std::size_t maxBatch_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace corvane::relay
