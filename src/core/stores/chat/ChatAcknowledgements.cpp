/*
 * Keeps an ordered queue of acknowledgements owed to the relay and drains it with the postPending
 * coroutine that m_posts is built around. queue, retryNow and the retry timer call
 * m_posts.request() only when it reports no run. Each turn of the loop sends either a batch of the
 * leading delivered/read items or the first item alone, and removes items from the front only once
 * the relay has answered for them. An unanswered post arms a single-shot timer whose pause doubles
 * up to a cap, and m_cleared lets posts that finish after clear() leave the new queue untouched.
 */
#include "stores/chat/ChatAcknowledgements.h"
#include "network/RelayError.h"
#include "protocol/AckBatch.h"
#include "stores/chat/ChatLog.h"
#include "stores/chat/UserId.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace corvane {
namespace {

// Backoff runs 250, 500, 1000, … 16000, then 30000 ms for every later retry; any post the relay
// answers resets it to 250.
constexpr std::chrono::milliseconds kFirstRetry{250};
constexpr std::chrono::milliseconds kLongestRetry{30000};
// Room kept under the relay's body limit for what each item adds.
constexpr std::size_t kBatchItemOverhead = 96;

} // namespace

ChatAcknowledgements::ChatAcknowledgements(RelayClient &relay, QObject *parent)
    : QObject(parent), m_relay(relay), m_posts([this] { return postPending(); }, [this] { Q_EMIT idle(); })
{
}

void ChatAcknowledgements::delivered(const QString &messageId, const QString &senderKey)
{
    queue({PendingAck::Kind::delivered, messageId, userIdOf(senderKey)});
}

void ChatAcknowledgements::read(const QString &messageId, const QString &senderKey)
{
    queue({PendingAck::Kind::read, messageId, userIdOf(senderKey)});
}

void ChatAcknowledgements::receiptStored(const QString &messageId)
{
    queue({PendingAck::Kind::receipt, messageId, QString()});
}

void ChatAcknowledgements::queue(PendingAck ack)
{
    m_acks.append(std::move(ack));
    // While a retry is armed the queue waits for it (or for a reconnect);
    // while a run posts, it takes this one too.
    if (!m_posts.isRunning() && !retryArmed()) {
        m_posts.request();
    }
}

void ChatAcknowledgements::retryNow()
{
    // The relay may have been upgraded meanwhile.
    m_batchRoute = true;
    // Nothing to send, or a run is posting and will see the queue itself; the batch route is
    // re-enabled in either case.
    if (m_acks.isEmpty() || m_posts.isRunning()) {
        return;
    }
    if (m_retryTimer) {
        m_retryTimer->stop();
    }
    m_posts.request();
}

void ChatAcknowledgements::clear()
{
    m_acks.clear();
    // Posts still awaiting an answer compare this counter when they return, and remove nothing
    // once it has moved.
    ++m_cleared;
    m_singlesFirst = 0;
    if (m_retryTimer) {
        m_retryTimer->stop();
    }
}

bool ChatAcknowledgements::retryArmed() const
{
    return m_retryTimer && m_retryTimer->isActive();
}

QCoro::Task<> ChatAcknowledgements::postPending()
{
    // The store may be closed while an acknowledgement is on its way.
    const QPointer<ChatAcknowledgements> alive(this);
    // The loop re-reads m_acks on every turn, so items queued while a post is awaited go out in
    // the same run.
    while (!m_acks.isEmpty()) {
        // A run of one is posted on its own; the batch route is used only from two items up.
        if (const qsizetype run = batchableRun(); run >= 2) {
            auto posting = postBatch(run);
            const bool goOn = co_await posting;
            if (!alive || !goOn) {
                co_return;
            }
            continue;
        }
        const PendingAck ack = m_acks.first();
        const quint64 cleared = m_cleared;
        RelayClient::AckResult result = RelayClient::AckResult::unanswered;
        if (ack.kind == PendingAck::Kind::receipt) {
            const QString me = m_userId.value_or(QString());
            auto posting = m_relay.acknowledgeReceipt(me, ack.messageId);
            result = co_await posting;
            if (!alive) {
                co_return;
            }
        } else {
            const auto type = ack.kind == PendingAck::Kind::read ? protocol::ReceiptType::read
                                                                 : protocol::ReceiptType::delivered;
            auto posting = m_relay.sendAck(ack.messageId, type, ack.senderUserId);
            result = co_await posting;
            if (!alive) {
                co_return;
            }
        }
        // After clear() the result belongs to a dropped item, and the loop goes on with whatever
        // the new queue holds.
        if (cleared != m_cleared) {
            continue; // dropped meanwhile
        }
        if (result == RelayClient::AckResult::unanswered) {
            retrySoon();
            // Stops the run with the item still at the front, so order is kept; the timer or
            // retryNow resumes it.
            break;
        }
        if (result == RelayClient::AckResult::refused) {
            chatLog(QStringLiteral("WARNING: the relay refused the acknowledgement of ") + ack.messageId +
                    QStringLiteral("; it is not tried again"));
        }
        // Accepted and refused items both leave the queue, so a refusal is never retried.
        m_acks.removeFirst();
        // Counts down the items that must go singly after a batch was refused whole; at zero,
        // batching resumes.
        m_singlesFirst = std::max<qsizetype>(0, m_singlesFirst - 1);
        m_backoff = kFirstRetry;
    }
}

qsizetype ChatAcknowledgements::batchableRun() const
{
    if (!m_batchRoute || m_singlesFirst > 0) {
        return 0;
    }
    qsizetype run = 0;
    std::size_t bytes = 0;
    for (const PendingAck &ack : m_acks) {
        // Stops at the first receipt, which has its own route, or at the item limit; only the
        // leading run counts.
        if (ack.kind == PendingAck::Kind::receipt || run == qsizetype(protocol::kMaxAckBatchItems)) {
            break;
        }
        // Example: a 36-character message id and a 16-character user id add 36 + 16 + 96 = 148 to
        // the estimate.
        bytes += static_cast<std::size_t>(ack.messageId.size() + ack.senderUserId.size()) + kBatchItemOverhead;
        if (bytes > protocol::kMaxAckBatchBodyBytes) {
            break;
        }
        ++run;
    }
    return run;
}

QCoro::Task<bool> ChatAcknowledgements::postBatch(qsizetype count)
{
    const QPointer<ChatAcknowledgements> alive(this);
    // Snapshot taken before the items are read, so a clear() during the await is detected below.
    const quint64 cleared = m_cleared;
    protocol::AckBatchRequest batch;
    batch.acks.reserve(static_cast<std::size_t>(count));
    for (qsizetype i = 0; i < count; ++i) {
        const PendingAck &ack = m_acks.at(i);
        protocol::AckRequest item;
        item.messageId = ack.messageId.toStdString();
        item.receiptType =
            ack.kind == PendingAck::Kind::read ? protocol::ReceiptType::read : protocol::ReceiptType::delivered;
        item.senderUserId = ack.senderUserId.toStdString();
        batch.acks.push_back(std::move(item));
    }
    std::optional<protocol::AckBatchAnswer> answer;
    int status = 0;
    try {
        auto posting = m_relay.sendAckBatch(std::move(batch));
        answer = co_await posting;
    } catch (const RelayError &e) {
        status = e.status();
    } catch (const std::exception &) {
        status = 0;
    }
    if (!alive) {
        co_return false;
    }
    if (cleared != m_cleared) {
        co_return true; // dropped meanwhile
    }
    if (!answer) {
        if (status == 404) {
            chatLog(QStringLiteral("The relay has no batch route for acknowledgements: one post each"));
            m_batchRoute = false;
            // Returning true lets postPending go on at once, now posting the same items singly,
            // because batchableRun returns 0.
            co_return true;
        }
        if (RelayClient::ackFailureOf(status) == RelayClient::AckResult::unanswered) {
            retrySoon();
            co_return false;
        }
        // Refused whole (a relay with a smaller limit, say): each one on its
        // own, so only those the relay cannot take are given up.
        m_singlesFirst = count;
        co_return true;
    }
    QList<PendingAck> kept;
    // Results are matched to items by position. Accepted items and refusals with a final status
    // are dropped, while refusals that ackFailureOf counts as unanswered are kept.
    for (qsizetype i = 0; i < count; ++i) {
        const protocol::AckBatchResult &result = answer->results[static_cast<std::size_t>(i)];
        if (result.outcome != protocol::AckBatchResult::Outcome::refused) {
            continue;
        }
        if (RelayClient::ackFailureOf(result.httpStatus) == RelayClient::AckResult::unanswered) {
            kept.append(m_acks.at(i));
            continue;
        }
        chatLog(QStringLiteral("WARNING: the relay refused the acknowledgement of ") + m_acks.at(i).messageId +
                QStringLiteral("; it is not tried again"));
    }
    // Kept items go back to the front in their original order, ahead of everything queued after
    // the batch.
    m_acks = kept + m_acks.mid(count);
    if (!kept.isEmpty()) {
        retrySoon();
        co_return false;
    }
    m_backoff = kFirstRetry;
    co_return true;
}

void ChatAcknowledgements::retrySoon()
{
    // Created on first need as a child of this object, and reused for every later retry.
    if (!m_retryTimer) {
        m_retryTimer = new QTimer(this);
        m_retryTimer->setSingleShot(true);
        QObject::connect(m_retryTimer, &QTimer::timeout, this, [this] {
            // By the time the timer fires, retryNow may already have restarted the run, or the
            // queue may have been cleared.
            if (!m_posts.isRunning() && !m_acks.isEmpty()) {
                m_posts.request();
            }
        });
    }
    chatLog(QStringLiteral("WARNING: ") + QString::number(m_acks.size()) +
            QStringLiteral(" acknowledgement(s) not taken by the relay; next try in ") +
            QString::number(m_backoff.count()) + QStringLiteral(" ms"));
    m_retryTimer->start(m_backoff);
    m_backoff = std::min(m_backoff * 2, kLongestRetry);
}

} // namespace corvane
