#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <pthread.h>

namespace corvane::relay {

// A thread of its own that runs queued jobs in batches: the jobs waiting when
// it comes round (at most `maxBatch`) go to `runBatch` together. The storage
// worker and the shared limits each own one.
//
// `nextWake`, when given, is asked before each wait: the thread then wakes by
// that time even with nothing queued, and `runBatch` gets an empty batch (for
// housekeeping). stop() lets the queued jobs run, then joins the thread; a job
// given after it goes to `refuse` instead.
template <typename Job>
class JobQueueWorker {
public:
    using Clock = std::chrono::steady_clock;
    struct Handlers {
        std::function<void(std::deque<Job> &)> runBatch;
        std::function<void(Job &)> refuse;
        std::function<Clock::time_point()> nextWake{};
    };

    JobQueueWorker(std::string threadName, std::size_t maxBatch, Handlers handlers)
        : name_(std::move(threadName)), maxBatch_(maxBatch), handlers_(std::move(handlers)),
          thread_([this] { loop(); })
    {
    }
    ~JobQueueWorker() { stop(); }
    JobQueueWorker(const JobQueueWorker &) = delete;
    JobQueueWorker &operator=(const JobQueueWorker &) = delete;

    void enqueue(Job job)
    {
        {
            std::lock_guard lock(mutex_);
            if (!stopping_) {
                queue_.push_back(std::move(job));
                wake_.notify_one();
                return;
            }
        }
        handlers_.refuse(job);
    }

    void stop()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    void loop()
    {
        pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
        for (;;) {
            std::deque<Job> batch;
            {
                std::unique_lock lock(mutex_);
                const auto ready = [this] { return stopping_ || !queue_.empty(); };
                if (handlers_.nextWake) {
                    wake_.wait_until(lock, handlers_.nextWake(), ready);
                } else {
                    wake_.wait(lock, ready);
                }
                if (stopping_ && queue_.empty()) {
                    return;
                }
                while (!queue_.empty() && batch.size() < maxBatch_) {
                    batch.push_back(std::move(queue_.front()));
                    queue_.pop_front();
                }
            }
            handlers_.runBatch(batch);
        }
    }

    std::string name_;
    std::size_t maxBatch_;
    Handlers handlers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace corvane::relay
