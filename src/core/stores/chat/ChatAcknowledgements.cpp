#include "stores/chat/ChatAcknowledgements.h"
#include "stores/chat/ChatLog.h"
#include "stores/chat/UserId.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace corvane {
namespace {

constexpr std::chrono::milliseconds kFirstRetry{250};
constexpr std::chrono::milliseconds kLongestRetry{30000};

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
    ++m_cleared;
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
    while (!m_acks.isEmpty()) {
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
        if (cleared != m_cleared) {
            continue; // dropped meanwhile
        }
        if (result == RelayClient::AckResult::unanswered) {
            retrySoon();
            break;
        }
        if (result == RelayClient::AckResult::refused) {
            chatLog(QStringLiteral("WARNING: the relay refused the acknowledgement of ") + ack.messageId +
                    QStringLiteral("; it is not tried again"));
        }
        m_acks.removeFirst();
        m_backoff = kFirstRetry;
    }
}

void ChatAcknowledgements::retrySoon()
{
    if (!m_retryTimer) {
        m_retryTimer = new QTimer(this);
        m_retryTimer->setSingleShot(true);
        QObject::connect(m_retryTimer, &QTimer::timeout, this, [this] {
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
