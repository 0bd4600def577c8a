#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>

#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace corvane::relay {

// Threads for pure CPU work of a request (reading JSON bodies, checking
// signatures), so that the network thread only moves bytes. The work must
// touch nothing but what it captures; it runs while the network thread goes
// on with other connections.
class WorkPool {
public:
    explicit WorkPool(std::size_t threads) : work_(boost::asio::make_work_guard(pool_))
    {
        for (std::size_t i = 0; i < threads; ++i) {
            threads_.emplace_back([this] {
                pthread_setname_np(pthread_self(), "relay-work");
                pool_.run();
            });
        }
    }
    ~WorkPool()
    {
        work_.reset();
        for (auto &t : threads_) {
            t.join();
        }
    }
    WorkPool(const WorkPool &) = delete;
    WorkPool &operator=(const WorkPool &) = delete;

    // Runs fn() on a pool thread; the awaitable gives its result (or throws
    // what it threw) back on the awaiting coroutine's executor.
    template <typename Fn>
    auto run(const Fn &fn)
    {
        using Result = std::invoke_result_t<Fn &>;
        namespace asio = boost::asio;
        return asio::async_initiate<const asio::use_awaitable_t<> &, void(std::exception_ptr, Result)>(
            [this](auto handler, Fn work) {
                asio::post(pool_, [handler = std::move(handler), work = std::move(work)]() mutable {
                    std::exception_ptr error;
                    std::optional<Result> result;
                    try {
                        result.emplace(work());
                    } catch (...) {
                        error = std::current_exception();
                    }
                    auto executor = asio::get_associated_executor(handler);
                    asio::dispatch(executor, asio::append(std::move(handler), error,
                                                          result ? std::move(*result) : Result{}));
                });
            },
            asio::use_awaitable, Fn(fn));
    }

private:
    boost::asio::io_context pool_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

} // namespace corvane::relay
