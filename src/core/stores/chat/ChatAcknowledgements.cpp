#include "stores/chat/ChatNotifier.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace corvane {
namespace {

constexpr std::chrono::milliseconds kFirstRetry{250};
constexpr std::chrono::milliseconds kLongestRetry{30000};

} // namespace

void ChatNotifier::queueAck(PendingAck ack)
{
    _acks.append(std::move(ack));
    // While a retry is armed the queue waits for it (or for a reconnect).
    if (!_ackRunning && !(_ackRetryTimer && _ackRetryTimer->isActive())) {
        runAcks();
    }
}

QCoro::Task<> ChatNotifier::runAcks()
{
    // The store may be closed while an acknowledgement is on its way.
    const QPointer<ChatNotifier> alive(this);
    _ackRunning = true;
    while (!_acks.isEmpty()) {
        const PendingAck ack = _acks.first();
        RelayClient::AckResult result = RelayClient::AckResult::unanswered;
        if (ack.kind == PendingAck::Kind::receipt) {
            const QString me = _userId ? *_userId : QString();
            auto posting = _relay.acknowledgeReceipt(me, ack.messageId);
            result = co_await posting;
            if (!alive) {
                co_return;
            }
        } else {
            const auto type = ack.kind == PendingAck::Kind::read ? protocol::ReceiptType::read
                                                                 : protocol::ReceiptType::delivered;
            auto posting = _relay.sendAck(ack.messageId, type, ack.senderUserId);
            result = co_await posting;
            if (!alive) {
                co_return;
            }
        }
        if (result == RelayClient::AckResult::unanswered) {
            retryAcksSoon();
            break;
        }
        _acks.removeFirst();
        _ackBackoff = kFirstRetry;
    }
    _ackRunning = false;
    emitIfSettled();
}

void ChatNotifier::retryAcksSoon()
{
    if (!_ackRetryTimer) {
        _ackRetryTimer = new QTimer(this);
        _ackRetryTimer->setSingleShot(true);
        QObject::connect(_ackRetryTimer, &QTimer::timeout, this, [this] {
            if (!_ackRunning && !_acks.isEmpty()) {
                runAcks();
            }
        });
    }
    _log(QStringLiteral("WARNING: ") + QString::number(_acks.size()) +
         QStringLiteral(" acknowledgement(s) not taken by the relay; next try in ") +
         QString::number(_ackBackoff.count()) + QStringLiteral(" ms"));
    _ackRetryTimer->start(_ackBackoff);
    _ackBackoff = std::min(_ackBackoff * 2, kLongestRetry);
}

} // namespace corvane
