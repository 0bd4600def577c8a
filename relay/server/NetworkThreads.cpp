/*
 * Owns one single-threaded io_context per network thread, each held open by a work guard so that
 * run() does not return while idle. run() starts a thread for each context but the first and runs
 * context 0 itself, then joins the others.
 */
#include "server/NetworkThreads.h"

#include <boost/asio/post.hpp>

#include <pthread.h>

#include <algorithm>

namespace corvane::relay {

NetworkThreads::NetworkThreads(std::size_t count)
{
    // A count of 0 still gives one context, so context(0) always exists.
    count = std::max<std::size_t>(1, count);
    for (std::size_t i = 0; i < count; ++i) {
        // One thread per context: Asio can leave out most of its locking.
        contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
        guards_.push_back(boost::asio::make_work_guard(*contexts_.back()));
    }
}

NetworkThreads::~NetworkThreads()
{
    for (auto &context : contexts_) {
        // Stops the contexts and joins any threads still running, when run() did not return first.
        context->stop();
    }
    for (auto &thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

void NetworkThreads::run()
{
    for (std::size_t i = 1; i < contexts_.size(); ++i) {
        threads_.emplace_back([context = contexts_[i].get()] {
            pthread_setname_np(pthread_self(), "relay-network");
            context->run();
        });
    }
    contexts_[0]->run();
    for (auto &thread : threads_) {
        thread.join();
    }
    threads_.clear();
}

void NetworkThreads::stop()
{
    for (auto &context : contexts_) {
        // stop is posted, not called, so that handlers queued earlier on that context still run
        // before it stops.
        boost::asio::post(*context, [context = context.get()] { context->stop(); });
    }
}

} // namespace corvane::relay
