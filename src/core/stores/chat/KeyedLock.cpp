#include "stores/chat/KeyedLock.h"

#include <QCoreApplication>
#include <QTimer>

namespace corvane {

void KeyedLock::unlock(const QString &key)
{
    const auto it = waiters_.find(key);
    if (it == waiters_.end()) {
        held_.remove(key);
        return;
    }
    // The key passes straight to the next waiter; it stays held.
    const std::coroutine_handle<> next = it->front();
    it->pop_front();
    if (it->empty()) {
        waiters_.erase(it);
    }
    QTimer::singleShot(0, QCoreApplication::instance(), [next] { next.resume(); });
}

} // namespace corvane
