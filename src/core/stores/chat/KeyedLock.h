#pragma once

#include "storage/SerialQueue.h"

#include <QObject>
#include <QString>

#include <memory>
#include <unordered_map>

namespace corvane {

// One-at-a-time sections per key for coroutines on the event loop (the
// session set-up of one chat, the use of the one-time pre-keys): a
// SerialQueue for each key.
//
//     auto turn = locks.lock(key);
//     KeyedLock::Guard held = co_await turn;
class KeyedLock {
public:
    using Guard = SerialQueue::Turn;

    explicit KeyedLock(QObject *context) : context_(context) {}

    auto lock(const QString &key)
    {
        std::unique_ptr<SerialQueue> &queue = queues_[key];
        if (!queue) {
            queue = std::make_unique<SerialQueue>(context_);
        }
        return queue->turn();
    }

    bool isHeld(const QString &key) const
    {
        const auto it = queues_.find(key);
        return it != queues_.end() && it->second->busy();
    }

private:
    QObject *context_;
    std::unordered_map<QString, std::unique_ptr<SerialQueue>> queues_;
};

} // namespace corvane
