#pragma once

#include "models/Message.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

class QTimer;

namespace corvane {

class ChatStateHost;
class CoalescedRuns;
class RelayClient;

// What the user wrote that has not reached the relay yet: outgoing messages
// with the status "pending", kept in the history like any other, so they
// survive a restart. They go out by themselves, oldest first, whenever the
// connection is up (again), and after a pause when a post failed for a
// reason that passes (no connection, a 5xx, the relay's rate limit, a
// timeout). A message the relay refuses for good becomes "failed" instead;
// the user may retry it, which puts it back here.
//
// A message left "sending" by a process that ended while posting it is taken
// to be waiting as well.
class ChatOutbox : public QObject {
    Q_OBJECT

public:
    // Sends one waiting message (it is `pending`, or a left-over `sending`):
    // true when it went out or failed for good, false when it waits again.
    using Deliver = std::function<QCoro::Task<bool>(Message)>;
    // Whether waiting messages may go now (the history and the sessions are
    // in, an identity is set).
    using Ready = std::function<bool()>;

    ChatOutbox(RelayClient &relay, ChatStateHost &store, QObject *parent = nullptr);
    ~ChatOutbox() override;

    void setDeliver(Deliver deliver) { m_deliver = std::move(deliver); }
    void setReady(Ready ready) { m_ready = std::move(ready); }

    // A new message of this chat must wait in the outbox: older messages of
    // the chat are still waiting, or a round is sending what waits (they keep
    // their order).
    bool mustWait(const QString &chatId) const;
    // Sends what waits, when it can.
    void request();
    // A round is sending what waits.
    bool isSending() const { return m_sending; }
    // A post failed for a reason that passes: the outbox tries again after
    // `wait` (the relay's Retry-After), or after a growing pause, or as soon
    // as the connection is back.
    void postponed(std::optional<std::chrono::seconds> wait);
    // A post went through: the pause starts small again.
    void delivered();
    // This process is posting the message now (it is not a left-over).
    void started(const QString &messageId) { m_inFlight.insert(messageId); }
    void ended(const QString &messageId) { m_inFlight.remove(messageId); }

    // The longest pause between two tries while nothing else wakes it.
    static constexpr std::chrono::seconds kLongestPause{60};

private:
    QCoro::Task<> round();
    bool isWaiting(const Message &message) const;
    // The oldest waiting message of all chats, skipping `tried`.
    std::optional<Message> oldestWaiting(const QSet<QString> &tried) const;

    RelayClient &m_relay;
    ChatStateHost &m_store;
    Deliver m_deliver;
    Ready m_ready;
    std::unique_ptr<CoalescedRuns> m_runs;
    QTimer *m_retry;
    std::chrono::seconds m_pause{1};
    QSet<QString> m_inFlight;
    bool m_sending = false;
};

} // namespace corvane
