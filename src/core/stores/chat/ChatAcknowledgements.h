#pragma once

#include "network/RelayClient.h"
#include "stores/chat/CoalescedRuns.h"

#include <QList>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

class QTimer;

namespace corvane {

// What the relay is owed: delivery and read receipts for received messages,
// and the acknowledgement of receipts whose new status is on disk. Posted in
// order, one request at a time: delivery and read receipts owed together go
// as one batch ("/ack/batch"), one post each to a relay without that route.
// What the relay does not take is tried again with a growing pause, and at
// once when the connection comes back.
class ChatAcknowledgements : public QObject {
    Q_OBJECT

public:
    explicit ChatAcknowledgements(RelayClient &relay, QObject *parent = nullptr);

    // Receipts are acknowledged in this user's name.
    void setUserId(std::optional<QString> userId) { m_userId = std::move(userId); }

    // The message (from the sender with this key) is stored / was read.
    void delivered(const QString &messageId, const QString &senderKey);
    void read(const QString &messageId, const QString &senderKey);
    // The receipt for this message was applied and is on disk.
    void receiptStored(const QString &messageId);

    // The relay can be reached again: what waits goes now.
    void retryNow();
    qsizetype pending() const { return m_acks.size(); }
    bool isRunning() const { return m_posts.isRunning(); }
    // Drops everything owed (logout).
    void clear();

Q_SIGNALS:
    // A run of posts ended (everything was taken, or the rest waits for a retry).
    void idle();

private:
    struct PendingAck {
        enum class Kind { delivered, read, receipt } kind;
        QString messageId;
        // delivered, read: the user id of the message's sender.
        QString senderUserId;
    };
    void queue(PendingAck ack);
    // Posts what is owed, in order, until the relay leaves one unanswered.
    QCoro::Task<> postPending();
    // How many of the first owed acknowledgements may go as one batch.
    qsizetype batchableRun() const;
    // Posts the first `count` as one batch and takes off what the relay
    // settled; false when the rest waits for a retry.
    QCoro::Task<bool> postBatch(qsizetype count);
    bool retryArmed() const;
    void retrySoon();

    RelayClient &m_relay;
    std::optional<QString> m_userId;
    QList<PendingAck> m_acks;
    CoalescedRuns m_posts;
    // Counts clear() calls, so a post that ends after one takes nothing off.
    quint64 m_cleared = 0;
    // False once the relay answered 404 to the batch route (an older relay),
    // until the connection comes back.
    bool m_batchRoute = true;
    // The first ones to post on their own: their batch was refused whole.
    qsizetype m_singlesFirst = 0;
    QTimer *m_retryTimer = nullptr;
    std::chrono::milliseconds m_backoff{250};
};

} // namespace corvane
