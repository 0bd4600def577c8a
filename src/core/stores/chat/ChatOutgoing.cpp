#include "stores/chat/ChatNotifier.h"
#include "stores/chat/ErrorText.h"
#include "stores/chat/SessionErrors.h"

#include "crypto/CryptoFFI.h"
#include "protocol/Hex.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QTimer>

#include <stdexcept>

namespace corvane {
namespace {

// "id" of an encryption result's JSON, when it is text.
std::optional<QString> idOf(const QString &json)
{
    const protocol::Json parsed = protocol::Json::parse(json.toStdString());
    const auto id = parsed.find("id");
    if (id != parsed.end() && id->is_string()) {
        return QString::fromStdString(id->get<std::string>());
    }
    return std::nullopt;
}

} // namespace

QString newMessageId()
{
    // 128 bits from the system's secure source: ids never collide, and no
    // one can guess the next one to pre-empt it.
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex());
}

QCoro::Task<std::optional<QString>> ChatNotifier::sendMessage(QString chatId, QString text)
{
    if (!_x25519PublicKey || !_x25519SecretKey || !_userId) {
        _log(QStringLiteral("ERROR: cannot send — auth not set"));
        co_return std::nullopt;
    }
    const Chat *found = _state.findChat(chatId);
    if (!found) {
        _log(QStringLiteral("ERROR: chat ") + chatId + QStringLiteral(" not found"));
        co_return std::nullopt;
    }
    const std::optional<QString> peerKey = found->peerPublicKey();
    if (text.size() > kMaxMessageLength) {
        _log(QStringLiteral("ERROR: message of ") + QString::number(text.size()) +
             QStringLiteral(" characters not sent: the most is ") + QString::number(kMaxMessageLength));
        co_return std::nullopt;
    }

    const QString localId = newMessageId();
    const QDateTime messageTime = QDateTime::currentDateTimeUtc();
    QString wireId = localId;
    try {
        {
            MessageMap messages = std::exchange(_state.messages, {});
            messages[chatId].append(Message({.id = localId,
                                             .chatId = chatId,
                                             .senderId = *_userId,
                                             .text = text,
                                             .type = MessageType::text,
                                             .timestamp = messageTime,
                                             .status = MessageStatus::sending,
                                             .isOutgoing = true}));
            replace(_state.copyWith({.messages = std::move(messages)}));
            Q_EMIT messageAppended(chatId);
        }

        const QString addressedTo = peerKey ? *peerKey : chatId;
        if (addressedTo.size() < 8) {
            throw std::runtime_error("no recipient id: the chat's key or id is shorter than 8 characters");
        }
        const QString recipientId = addressedTo.left(8);
        MessageStatus finalStatus = MessageStatus::sent;
        bool sent = false;
        // Set when the message may not go out in a weaker form than the
        // chat's session (a refused bundle, a refused post).
        bool refused = false;
        ChatProtection protection = peerKey ? ChatProtection::legacy : ChatProtection::unencrypted;

        if (peerKey) {
            try {
                // A session is set up by one send at a time; a send that finds
                // one being set up waits until its first message is posted.
                std::optional<KeyedLock::Guard> setup;
                auto opensSession = [&] {
                    return !_ratchetSessions.contains(chatId) || _pendingEphemeralKeys.contains(chatId);
                };
                bool newSession = opensSession();
                if (newSession || _sessionLocks.isHeld(chatId)) {
                    auto turn = _sessionLocks.lock(chatId);
                    setup.emplace(co_await turn);
                    newSession = opensSession();
                    if (!_ratchetSessions.contains(chatId)) {
                        auto initiating = _initiateX3DH(chatId, recipientId);
                        co_await initiating;
                    }
                }
                if (_ratchetSessions.contains(chatId)) {
                    const CryptoMap encrypted = _crypto.ratchetEncrypt(_ratchetStates.value(chatId), text);
                    const QString messageJson = encrypted.value(QStringLiteral("message"));
                    _ratchetStates.insert(chatId, encrypted.value(QStringLiteral("state")));
                    if (auto id = idOf(messageJson)) {
                        wireId = *id;
                    }
                    const qint64 number = _messageNumbers.value(chatId, 0) + 1;
                    _messageNumbers.insert(chatId, number);
                    _saveRatchetStates();

                    if (!newSession) {
                        protocol::WireTextMessage wire;
                        wire.id = wireId.toStdString();
                        wire.to = recipientId.toStdString();
                        wire.fromSealedCert = protocol::textToBytes(_x25519PublicKey->toStdString());
                        wire.ciphertext = protocol::textToBytes(messageJson.toStdString());
                        wire.messageNumber = number;
                        auto posting = _relay.sendWireMessage(wire);
                        co_await posting;
                        _log(QStringLiteral("Sent Double Ratchet message: ") + wireId +
                             QStringLiteral(" msgNum=") + QString::number(number));
                        sent = true;
                    } else if (const QString ephemeral = _pendingEphemeralKeys.take(chatId);
                               !ephemeral.isEmpty()) {
                        const QString hex =
                            QString::fromStdString(protocol::toHex(messageJson.toStdString()));
                        std::optional<QString> oneTimePreKey;
                        if (auto used = _pendingOneTimePreKeys.find(chatId);
                            used != _pendingOneTimePreKeys.end()) {
                            oneTimePreKey = *used;
                            _pendingOneTimePreKeys.erase(used);
                        }
                        try {
                            auto postingPreKey = _relay.sendPreKeyMessage(
                                hex, ephemeral, wireId, *_x25519PublicKey, recipientId, oneTimePreKey);
                            co_await postingPreKey;
                        } catch (...) {
                            // The contact has no session until a pre-key
                            // message arrives: the next send tries again with
                            // the same key agreement.
                            _pendingEphemeralKeys.insert(chatId, ephemeral);
                            if (oneTimePreKey) {
                                _pendingOneTimePreKeys.insert(chatId, *oneTimePreKey);
                            }
                            throw;
                        }
                        _log(QStringLiteral("Sent PreKeyMessage (X3DH): ") + wireId);
                        sent = true;
                    }
                }
            } catch (const NoPreKeyBundle &e) {
                // Only a contact without a bundle is written to the old way.
                _log(QStringLiteral("X3DH/Double Ratchet failed: ") + errorText(e) +
                     QStringLiteral(", falling back to legacy DH"));
            } catch (const std::exception &e) {
                _log(QStringLiteral("ERROR: send failed: ") + errorText(e) +
                     QStringLiteral("; not sent without its session"));
                refused = true;
                finalStatus = MessageStatus::failed;
            }
            if (sent) {
                protection = ChatProtection::doubleRatchet;
            }
        }

        if (!sent && !refused) {
            try {
                if (!peerKey) {
                    _log(QStringLiteral("WARNING: no peerPublicKey, sending unencrypted"));
                    protocol::Json envelope = protocol::Json::object();
                    envelope["id"] = localId.toStdString();
                    envelope["sender_pk"] = _x25519PublicKey->toStdString();
                    envelope["nonce"] = "";
                    envelope["ciphertext"] = text.toStdString();
                    envelope["timestamp"] = messageTime.toMSecsSinceEpoch();
                    auto postingPlain = _relay.sendMessage(recipientId, QString::fromStdString(envelope.dump()));
                    co_await postingPlain;
                } else {
                    const QString secret = _crypto.sharedSecret(*_x25519SecretKey, *peerKey);
                    const QString envelope = _crypto.encrypt(secret, *_x25519PublicKey, text);
                    wireId = idOf(envelope).value_or(localId);
                    auto postingLegacy = _relay.sendMessage(recipientId, envelope);
                    co_await postingLegacy;
                    _log(QStringLiteral("Sent with legacy DH"));
                }
                sent = true;
            } catch (const std::exception &e) {
                _log(QStringLiteral("ERROR: send failed: ") + errorText(e));
                finalStatus = MessageStatus::failed;
            }
        }

        if (sent) {
            armDeliveryTimer(chatId, wireId);
        }

        MessageMap messages = std::exchange(_state.messages, {});
        MessageList &list = messages[chatId];
        QList<QString> changedIds;
        for (Message &message : list) {
            if (message.id() == localId) {
                message = message.copyWith(finalStatus, wireId);
                changedIds.append(localId);
            } else if (message.id() == wireId && message.status() != MessageStatus::delivered &&
                       message.status() != MessageStatus::read) {
                message = message.copyWith(finalStatus);
                changedIds.append(wireId);
            }
        }
        QList<Chat> chats = _state.chats;
        for (Chat &chat : chats) {
            if (chat.id() == chatId) {
                Chat::Changes changes{.lastMessage = text, .lastMessageTime = messageTime};
                if (sent) {
                    changes.protection = protection;
                }
                chat = chat.copyWith(changes);
            }
        }
        replace(_state.copyWith({.chats = std::move(chats), .messages = std::move(messages)}));
        for (const QString &id : changedIds) {
            Q_EMIT messageChanged(chatId, id);
        }
        Q_EMIT chatChanged(chatId);
        _saveToStorage();
    } catch (const std::exception &e) {
        logCaught(QStringLiteral("ERROR in sendMessage: "), e);
        // A message that can never leave is shown as failed, not as sending.
        markFailed(chatId, localId);
    }
    co_return wireId;
}

void ChatNotifier::markFailed(const QString &chatId, const QString &messageId)
{
    MessageMap messages = std::exchange(_state.messages, {});
    const auto list = messages.find(chatId);
    if (list != messages.end()) {
        for (Message &message : *list) {
            if (message.id() == messageId && message.status() == MessageStatus::sending) {
                message = message.copyWith(MessageStatus::failed);
            }
        }
    }
    replace(_state.copyWith({.messages = std::move(messages)}));
    Q_EMIT messageChanged(chatId, messageId);
    _saveToStorage();
}

void ChatNotifier::armDeliveryTimer(const QString &chatId, const QString &wireId)
{
    if (QTimer *old = _deliveryTimers.take(wireId)) {
        old->stop();
        old->deleteLater();
    }
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setInterval(_deliveryTimeout);
    QObject::connect(timer, &QTimer::timeout, this, [this, chatId, wireId] { deliveryTimerFired(chatId, wireId); });
    _deliveryTimers.insert(wireId, timer);
    timer->start();
}

void ChatNotifier::deliveryTimerFired(const QString &chatId, const QString &wireId)
{
    if (_state.messages.contains(chatId)) {
        MessageMap messages = std::exchange(_state.messages, {});
        for (Message &message : messages[chatId]) {
            if (message.id() == wireId && message.status() == MessageStatus::sent) {
                message = message.copyWith(MessageStatus::queued);
            }
        }
        replace(_state.copyWith({.messages = std::move(messages)}));
        Q_EMIT messageChanged(chatId, wireId);
        _saveToStorage();
    }
    if (QTimer *timer = _deliveryTimers.take(wireId)) {
        timer->deleteLater();
    }
}

void ChatNotifier::sendTypingIndicator(QString chatId, bool isTyping)
{
    if (!_userId) {
        return;
    }
    const Chat *chat = _state.findChat(chatId);
    if (!chat) {
        return;
    }
    const QString addressedTo = chat->peerPublicKey() ? *chat->peerPublicKey() : chatId;
    if (addressedTo.size() < 8) {
        return;
    }
    _relay.sendTypingIndicator(addressedTo.left(8), isTyping);
}

} // namespace corvane
