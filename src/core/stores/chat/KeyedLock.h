#pragma once

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <coroutine>
#include <deque>

namespace corvane {

// One-at-a-time sections per key for coroutines on the event loop: the
// session set-up of one chat, the use of the one-time pre-keys. Waiters get
// the key in the order they asked, each resumed on a later turn of the loop.
class KeyedLock {
public:
    class Guard {
    public:
        Guard(KeyedLock &lock, QString key) : lock_(&lock), key_(std::move(key)) {}
        Guard(Guard &&other) noexcept : lock_(std::exchange(other.lock_, nullptr)), key_(std::move(other.key_)) {}
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;
        Guard &operator=(Guard &&) = delete;
        ~Guard()
        {
            if (lock_) {
                lock_->unlock(key_);
            }
        }

    private:
        KeyedLock *lock_;
        QString key_;
    };

    class Awaiter {
    public:
        Awaiter(KeyedLock &lock, QString key) : lock_(lock), key_(std::move(key)) {}
        bool await_ready()
        {
            if (lock_.held_.contains(key_)) {
                return false;
            }
            lock_.held_.insert(key_);
            return true;
        }
        void await_suspend(std::coroutine_handle<> waiter) { lock_.waiters_[key_].push_back(waiter); }
        Guard await_resume() { return Guard(lock_, key_); }

    private:
        KeyedLock &lock_;
        QString key_;
    };

    // co_await lock(key) gives a Guard that holds the key until destroyed.
    Awaiter lock(QString key) { return Awaiter(*this, std::move(key)); }
    bool isHeld(const QString &key) const { return held_.contains(key); }

private:
    void unlock(const QString &key);

    QSet<QString> held_;
    QHash<QString, std::deque<std::coroutine_handle<>>> waiters_;
};

} // namespace corvane
