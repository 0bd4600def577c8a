#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace corvane::relay {

// The threads that serve connections: one io_context each, so a connection
// lives its whole life on one thread and its own state needs no lock. Context
// 0 is run by the thread that calls run() (the main thread); the others get
// threads of their own, named "relay-network".
class NetworkThreads {
public:
    explicit NetworkThreads(std::size_t count);
    ~NetworkThreads();
    NetworkThreads(const NetworkThreads &) = delete;
    NetworkThreads &operator=(const NetworkThreads &) = delete;

    std::size_t size() const { return contexts_.size(); }
    boost::asio::io_context &context(std::size_t index) { return *contexts_[index]; }

    // Runs every context until stop(); returns when all have stopped.
    void run();
    // Lets each context finish the handlers already posted to it, then stops it.
    void stop();

private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<WorkGuard> guards_;
    std::vector<std::thread> threads_;
};

} // namespace corvane::relay
