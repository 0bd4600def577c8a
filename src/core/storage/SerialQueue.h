#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <coroutine>
#include <deque>
#include <utility>

namespace corvane {

// Runs coroutine sections one at a time, in the order they asked:
//
//     auto turn = co_await queue.turn();
//     ... nobody else holds a turn until `turn` is destroyed ...
//
// The next waiter is resumed from the event loop (never inside the releasing
// coroutine), on the context object's thread.
class SerialQueue {
public:
    explicit SerialQueue(QObject *context) : context_(context) {}
    SerialQueue(const SerialQueue &) = delete;
    SerialQueue &operator=(const SerialQueue &) = delete;

    class Turn {
    public:
        explicit Turn(SerialQueue *queue) : queue_(queue) {}
        Turn(Turn &&other) noexcept : queue_(std::exchange(other.queue_, nullptr)) {}
        Turn(const Turn &) = delete;
        Turn &operator=(const Turn &) = delete;
        Turn &operator=(Turn &&) = delete;
        ~Turn()
        {
            if (queue_) {
                queue_->release();
            }
        }

    private:
        SerialQueue *queue_;
    };

    auto turn()
    {
        struct Awaiter {
            SerialQueue *queue;
            bool await_ready() const noexcept
            {
                if (!queue->busy_) {
                    queue->busy_ = true;
                    return true;
                }
                return false;
            }
            void await_suspend(std::coroutine_handle<> waiter) { queue->waiting_.push_back(waiter); }
            Turn await_resume() const noexcept { return Turn(queue); }
        };
        return Awaiter{this};
    }

    bool busy() const { return busy_; }

private:
    void release()
    {
        if (waiting_.empty()) {
            busy_ = false;
            return;
        }
        // The turn passes straight to the next waiter: busy_ stays set.
        const std::coroutine_handle<> next = waiting_.front();
        waiting_.pop_front();
        QMetaObject::invokeMethod(
            context_, [next] { next.resume(); }, Qt::QueuedConnection);
    }

    QObject *context_;
    bool busy_ = false;
    std::deque<std::coroutine_handle<>> waiting_;
};

} // namespace corvane
