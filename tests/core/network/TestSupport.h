#pragma once

#include "logging/Log.h"
#include "network/RelayClient.h"

#include <QCoroTask>
#include <QStringList>
#include <QTest>

#include <functional>

namespace corvane::test {

// Collects the lines one component logs while it is alive.
class LogCapture {
public:
    explicit LogCapture(QString component = QStringLiteral("RelayClient"));
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // The messages, without the "[Component] " prefix.
    const QStringList &lines() const { return _lines; }
    int count(const QString &message) const { return static_cast<int>(_lines.count(message)); }
    int countStartingWith(const QString &prefix) const;
    bool contains(const QString &message) const { return _lines.contains(message); }
    // The first line starting with the prefix, or a null text.
    QString firstStartingWith(const QString &prefix) const;
    void clear() { _lines.clear(); }

private:
    QString _prefix;
    QStringList _lines;
    LogSink _previous;
};

// Runs the task to its end; true when it completed, false when it threw.
// (QCoro::waitFor on a task that throws never returns, so tests of
// operations that may throw go through this.)
bool completes(QCoro::Task<void> task);

// The task with its result dropped, for tables of operations that give none.
template <typename T>
QCoro::Task<void> discarding(QCoro::Task<T> task)
{
    co_await std::move(task);
}

// Runs the event loop until the condition holds or the time is up.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 5000);

// Options for a client of this relay address, with the default timings.
RelayClientOptions optionsFor(RelayAddress address);

// A loopback address where nothing listens (taken, then released).
RelayAddress deadRelayAddress();

} // namespace corvane::test
