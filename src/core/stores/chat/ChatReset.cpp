/*
 * Resets the chat store for logout by dropping the relay connection and signer, the delivery
 * timers, the identity keys, every session, frame and acknowledgement, then replacing the state
 * with an empty one.
 */
#include "stores/chat/ChatNotifier.h"

#include <QTimer>

namespace corvane {

void ChatNotifier::resetForLogout()
{
    _relay.disconnect();
    _relay.setRequestSigner(std::nullopt);
    // Each timer is stopped before it is deleted later, so none can fire after the reset.
    for (QTimer *timer : std::as_const(_deliveryTimers)) {
        timer->stop();
        timer->deleteLater();
    }
    _deliveryTimers.clear();

    _userId.reset();
    _x25519PublicKey.reset();
    _x25519SecretKey.reset();
    _ed25519PublicKey.reset();
    _ed25519SecretKey.reset();

    _ratchetStates.clear();
    _ratchetSessions.clear();
    _messageNumbers.clear();
    _pendingEphemeralKeys.clear();
    _pendingOneTimePreKeys.clear();
    _heldFrames.clear();
    _framesBeforeLoad.clear();
    _receiptsAwaitingSave.clear();
    // What the old account owed the relay is dropped with it.
    _receiptAcksAwaitingSave.clear();
    _acks.clear();
    if (_ackRetryTimer) {
        _ackRetryTimer->stop();
    }
    _identityBinding.reset();

    replace(ChatState{});
    _log(QStringLiteral("State reset for logout"));
    Q_EMIT stateReset();
}

} // namespace corvane
