#include "stores/chat/ChatNotifier.h"
#include "stores/chat/UserId.h"
#include "stores/chat/ErrorText.h"
#include "stores/chat/HexText.h"

#include "crypto/CryptoFFI.h"
#include "logging/StackTrace.h"

#include <QDateTime>
#include <QScopeGuard>
#include <QTimer>

#include <algorithm>

namespace corvane {
namespace {

constexpr qsizetype kMaxReceivedIds = 10000;
const QString kEncryptedPreview = QStringLiteral("🔒 Encrypted message");

// A text member of a frame; "" when it is absent or not text.
QString textOf(const protocol::Json &frame, const char *key)
{
    const auto it = frame.find(key);
    return it != frame.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

QString lengthOrNull(const std::optional<QString> &text)
{
    return text ? QString::number(text->size()) : QStringLiteral("null");
}

} // namespace

QCoro::Task<> ChatNotifier::_handleIncomingMessage(protocol::Json frame)
{
    if (!readyForFrames()) {
        _framesBeforeLoad.push_back(std::move(frame));
        co_return;
    }
    const QString type = textOf(frame, "type");
    if (type == QLatin1String("typing")) {
        handleTyping(frame);
    } else if (type == QLatin1String("receipt")) {
        handleReceipt(frame);
    } else {
        auto handling = handleChatMessage(std::move(frame));
        co_await handling;
    }
}

void ChatNotifier::handleTyping(const protocol::Json &frame)
{
    const QString senderKey = textOf(frame, "sender_pk");
    const QString senderId = userIdOf(senderKey);
    const auto flag = frame.find("is_typing");
    const bool isTyping = flag != frame.end() && flag->is_boolean() && flag->get<bool>();

    QMap<QString, QSet<QString>> typing = _state.typingUsers;
    if (isTyping) {
        typing[senderId].insert(senderKey);
    } else if (auto entry = typing.find(senderId); entry != typing.end()) {
        entry->remove(senderKey);
        if (entry->isEmpty()) {
            typing.erase(entry);
        }
    }
    replace(_state.copyWith({.typingUsers = std::move(typing)}));
    Q_EMIT typingChanged(senderId);
}

void ChatNotifier::handleReceipt(const protocol::Json &frame)
{
    const QString messageId = textOf(frame, "message_id");
    QString kind = textOf(frame, "receipt_type");
    if (!frame.contains("receipt_type")) {
        kind = QStringLiteral("delivered");
    }
    _log(QStringLiteral("Receipt: ") + messageId + QStringLiteral(" ") + kind);
    if (QTimer *timer = _deliveryTimers.take(messageId)) {
        timer->stop();
        timer->deleteLater();
    }
    MessageMap messages = std::exchange(_state.messages, {});
    QList<QString> touchedChats;
    for (auto list = messages.begin(); list != messages.end(); ++list) {
        // Only lists holding the id are touched (and copied when shared).
        const bool holds = std::any_of(list->cbegin(), list->cend(),
                                       [&](const Message &message) { return message.id() == messageId; });
        if (!holds) {
            continue;
        }
        touchedChats.append(list.key());
        for (Message &message : *list) {
            if (message.id() == messageId) {
                const bool read =
                    kind == QLatin1String("read") || message.status() == MessageStatus::read;
                message = message.copyWith(read ? MessageStatus::read : MessageStatus::delivered);
            }
        }
    }
    replace(_state.copyWith({.messages = std::move(messages)}));
    for (const QString &chatId : touchedChats) {
        Q_EMIT messageChanged(chatId, messageId);
    }
    _saveToStorage();
}

QCoro::Task<> ChatNotifier::handleChatMessage(protocol::Json frame)
{
    const QString senderKey = textOf(frame, "sender_pk");
    const QString ciphertext = textOf(frame, "ciphertext");
    const QString id = textOf(frame, "id");
    const auto stamp = frame.find("timestamp");
    const qint64 time = stamp != frame.end() && stamp->is_number_integer() ? stamp->get<qint64>()
                                                                            : QDateTime::currentMSecsSinceEpoch();
    const QDateTime frameTime = QDateTime::fromMSecsSinceEpoch(time, Qt::UTC);
    const auto nonceField = frame.find("nonce");
    const QString nonce = textOf(frame, "nonce");
    const QString ephemeralKey = textOf(frame, "ephemeral_key");

    if (_state.receivedMessageIds.contains(id) || _idsInFlight.contains(id)) {
        _log(QStringLiteral("DUPLICATE message skipped: ") + id);
        // The relay keeps a message until it is acknowledged; a repeat means
        // the first acknowledgement may have been lost.
        if (!_idsInFlight.contains(id)) {
            if (_saveRunning) {
                _receiptsAwaitingSave.append({id, senderKey});
            } else {
                _sendDeliveryReceipt(id, senderKey);
            }
        }
        co_return;
    }
    _log(QStringLiteral("Incoming: id=") + id + QStringLiteral(" sender=") + senderKey.left(12) +
         QStringLiteral("..."));
    const QString senderId = userIdOf(senderKey);

    _idsInFlight.insert(id);
    auto leaveFlight = qScopeGuard([this, id] { _idsInFlight.remove(id); });
    try {
        // A pre-key message sets up the sender's session; messages behind it
        // from the same sender wait for it, so none is read without its session.
        std::optional<KeyedLock::Guard> session;
        if (!ephemeralKey.isEmpty() || _sessionLocks.isHeld(senderId)) {
            auto turn = _sessionLocks.lock(senderId);
            session.emplace(co_await turn);
        }

        {
            QList<Chat> chats = _state.chats;
            bool known = false;
            for (Chat &chat : chats) {
                if (chat.id() == senderId) {
                    known = true;
                    chat = chat.copyWith({.lastMessage = kEncryptedPreview,
                                          .lastMessageTime = frameTime,
                                          .unreadCount = chat.unreadCount() + 1});
                }
            }
            if (!known) {
                chats.prepend(Chat({.id = senderId,
                                    .type = ChatType::direct,
                                    .name = senderKey.left(12),
                                    .lastMessage = kEncryptedPreview,
                                    .lastMessageTime = frameTime,
                                    .unreadCount = 1,
                                    .peerPublicKey = senderKey}));
                _log(QStringLiteral("New chat created: ") + senderId);
            }
            replace(_state.copyWith({.chats = std::move(chats)}));
            if (known) {
                Q_EMIT chatChanged(senderId);
            } else {
                Q_EMIT chatAdded(senderId);
            }
        }

        std::optional<QString> text;
        const QString placeholder = QStringLiteral("🔒 ") + ciphertext.left(20) + QStringLiteral("...");
        try {
            if (!_x25519SecretKey || senderKey.isEmpty()) {
                _log(QStringLiteral("WARNING: cannot decrypt — missing secret key or sender_pk"));
                text = placeholder;
            } else if (!ephemeralKey.isEmpty()) {
                auto responding = _handlePreKeyMessage(senderId, senderKey, ciphertext, ephemeralKey);
                text = co_await responding;
            } else if (_ratchetStates.contains(senderId) && _ratchetSessions.contains(senderId)) {
                text = _decryptRatchetMessage(senderId, ciphertext);
                _log(QStringLiteral("Decrypted with Double Ratchet: ") + lengthOrNull(text));
            } else {
                protocol::Json envelope = protocol::Json::object();
                envelope["id"] = id.toStdString();
                envelope["sender_pk"] = senderKey.toStdString();
                envelope["nonce"] = nonceField != frame.end() ? nonce.toStdString() : std::string();
                envelope["ciphertext"] = ciphertext.toStdString();
                envelope["timestamp"] = time;
                const QString secret = _crypto.sharedSecret(*_x25519SecretKey, senderKey);
                text = _crypto.decrypt(secret, QString::fromStdString(envelope.dump()));
                _log(QStringLiteral("Decrypted with legacy DH: ") + lengthOrNull(text));
            }
        } catch (const std::exception &e) {
            _log(QStringLiteral("ERROR: decrypt failed: ") + errorText(e));
            text = placeholder;
        }

        Message message({.id = id,
                         .chatId = senderId,
                         .senderId = senderKey,
                         .text = text,
                         .type = MessageType::text,
                         .timestamp = frameTime,
                         .status = MessageStatus::delivered,
                         .isOutgoing = false});
        MessageMap messages = std::exchange(_state.messages, {});
        messages[senderId].append(message);
        ReceivedIds ids = std::exchange(_state.receivedMessageIds, {});
        ids.insert(id);
        ids.trimTo(kMaxReceivedIds);
        replace(_state.copyWith({.messages = std::move(messages), .receivedMessageIds = std::move(ids)}));
        Q_EMIT messageAppended(senderId);

        // Acknowledged once the message is on disk.
        _receiptsAwaitingSave.append({id, senderKey});
        _saveToStorage();
        Q_EMIT messageReceived(message);
    } catch (const std::exception &e) {
        logCaught(QStringLiteral("ERROR in _handleIncomingMessage: "), e);
    }
}

std::optional<QString> ChatNotifier::_decryptRatchetMessage(const QString &chatId, const QString &ciphertextHex)
{
    const std::optional<QString> messageJson = hexToUtf8(ciphertextHex);
    if (!messageJson) {
        _log(QStringLiteral("Cannot decode ratchet message: invalid hex/utf8"));
        return std::nullopt;
    }
    try {
        const protocol::Json message = protocol::Json::parse(messageJson->toStdString());
        const auto header = message.find("header_key");
        const QString headerKey = header != message.end() && header->is_string()
                                      ? QString::fromStdString(header->get<std::string>())
                                      : QString();
        if (!headerKey.isEmpty() && _ratchetStates.contains(chatId)) {
            _ratchetStates.insert(chatId, _crypto.ratchetDhStep(_ratchetStates.value(chatId), headerKey));
        }
        const CryptoMap result = _crypto.ratchetDecrypt(_ratchetStates.value(chatId), *messageJson);
        _ratchetStates.insert(chatId, result.value(QStringLiteral("state")));
        _saveRatchetStates();
        return result.value(QStringLiteral("plaintext"));
    } catch (const std::exception &e) {
        _log(QStringLiteral("Ratchet decrypt failed: ") + errorText(e));
    }
    return std::nullopt;
}

void ChatNotifier::_sendDeliveryReceipt(const QString &messageId, const QString &senderKey)
{
    trackRequest(_relay.sendAck(messageId, protocol::ReceiptType::delivered, userIdOf(senderKey)));
}

void ChatNotifier::_sendReadReceipt(const QString &messageId, const QString &senderKey)
{
    trackRequest(_relay.sendAck(messageId, protocol::ReceiptType::read, userIdOf(senderKey)));
}

void ChatNotifier::markMessageRead(QString chatId, QString messageId, QString senderKey)
{
    const auto list = _state.messages.constFind(chatId);
    if (list == _state.messages.cend()) {
        return;
    }
    for (const Message &message : *list) {
        if (message.id() == messageId) {
            if (!message.isOutgoing() && message.status() != MessageStatus::read) {
                _sendReadReceipt(messageId, senderKey);
            }
            return;
        }
    }
}

} // namespace corvane
