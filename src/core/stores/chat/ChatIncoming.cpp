#include "stores/chat/ChatNotifier.h"
#include "stores/chat/UserId.h"
#include "stores/chat/ErrorText.h"
#include "stores/chat/HexText.h"

#include "crypto/CryptoFFI.h"
#include "logging/Log.h"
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

bool sameKey(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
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
    if (const Chat *chat = _state.findChat(senderId);
        chat && chat->peerPublicKey() && !sameKey(*chat->peerPublicKey(), senderKey)) {
        return; // not the contact this chat is pinned to
    }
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
    _log(QStringLiteral("Receipt: ") + loggable(messageId) + QStringLiteral(" ") + loggable(kind));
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
    // The relay keeps the receipt until told that the new status is on disk.
    _receiptAcksAwaitingSave.append(messageId);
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
    std::optional<QString> oneTimePreKey;
    if (frame.contains("one_time_pre_key")) {
        oneTimePreKey = textOf(frame, "one_time_pre_key");
    }

    // Repeats are known by sender and id together: another sender using the
    // same id is not a repeat and cannot suppress the message.
    const QString flightKey = userIdOf(senderKey) + QLatin1Char('/') + id;
    if (alreadyReceived(senderKey, id) || _idsInFlight.contains(flightKey)) {
        _log(QStringLiteral("DUPLICATE message skipped: ") + loggable(id));
        // The relay keeps a message until it is acknowledged; a repeat means
        // the first acknowledgement may have been lost.
        if (!_idsInFlight.contains(flightKey)) {
            if (_saveRunning) {
                _receiptsAwaitingSave.append({id, senderKey});
            } else {
                _sendDeliveryReceipt(id, senderKey);
            }
        }
        co_return;
    }
    _log(QStringLiteral("Incoming: id=") + loggable(id) + QStringLiteral(" sender=") +
         loggable(senderKey, 12) + QStringLiteral("..."));
    const QString senderId = userIdOf(senderKey);
    if (holdIfForeignKey(senderId, senderKey, frame)) {
        co_return;
    }

    _idsInFlight.insert(flightKey);
    auto leaveFlight = qScopeGuard([this, flightKey] { _idsInFlight.remove(flightKey); });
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
                _log(QStringLiteral("New chat created: ") + loggable(senderId));
            }
            replace(_state.copyWith({.chats = std::move(chats)}));
            if (known) {
                Q_EMIT chatChanged(senderId);
            } else {
                Q_EMIT chatAdded(senderId);
            }
        }

        // A message that does not decrypt keeps no text at all (the screens
        // show their fixed "could not be decrypted" notice): nothing a sender
        // put in the frame reaches the chat unauthenticated.
        std::optional<QString> text;
        ChatProtection protection = ChatProtection::unknown;
        try {
            if (!_x25519SecretKey || senderKey.isEmpty()) {
                _log(QStringLiteral("WARNING: cannot decrypt — missing secret key or sender_pk"));
            } else if (!ephemeralKey.isEmpty()) {
                auto responding =
                    _handlePreKeyMessage(senderId, senderKey, ciphertext, ephemeralKey, oneTimePreKey);
                text = co_await responding;
                protection = ChatProtection::doubleRatchet;
            } else if (_ratchetStates.contains(senderId) && _ratchetSessions.contains(senderId)) {
                text = _decryptRatchetMessage(senderId, ciphertext);
                _log(QStringLiteral("Decrypted with Double Ratchet: ") + lengthOrNull(text));
                protection = ChatProtection::doubleRatchet;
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
                protection = ChatProtection::legacy;
            }
        } catch (const std::exception &e) {
            _log(QStringLiteral("ERROR: decrypt failed: ") + errorText(e));
            text.reset();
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
        std::optional<QList<Chat>> chats;
        bool protectionChanged = false;
        if (text && protection != ChatProtection::unknown) {
            chats = _state.chats;
            for (Chat &chat : *chats) {
                if (chat.id() == senderId && chat.protection() != protection) {
                    chat = chat.copyWith({.protection = protection});
                    protectionChanged = true;
                }
            }
        }
        replace(_state.copyWith({.chats = std::move(chats),
                                 .messages = std::move(messages),
                                 .receivedMessageIds = std::move(ids)}));
        Q_EMIT messageAppended(senderId);
        if (protectionChanged) {
            Q_EMIT chatChanged(senderId);
        }

        // Acknowledged once the message is on disk.
        _receiptsAwaitingSave.append({id, senderKey});
        _saveToStorage();
        Q_EMIT messageReceived(message);
    } catch (const std::exception &e) {
        logCaught(QStringLiteral("ERROR in _handleIncomingMessage: "), e);
    }
}

bool ChatNotifier::alreadyReceived(const QString &senderKey, const QString &id) const
{
    if (!_state.receivedMessageIds.contains(id)) {
        return false;
    }
    // The id was seen: from this sender? Stored messages are searched from
    // the newest, where a repeat usually finds its first copy.
    const MessageList list = _state.messages.value(userIdOf(senderKey));
    return std::any_of(list.crbegin(), list.crend(), [&](const Message &message) {
        return !message.isOutgoing() && message.id() == id && message.senderId() == senderKey;
    });
}

bool ChatNotifier::holdIfForeignKey(const QString &senderId, const QString &senderKey,
                                    const protocol::Json &frame)
{
    const Chat *chat = _state.findChat(senderId);
    if (!chat || !chat->peerPublicKey() || sameKey(*chat->peerPublicKey(), senderKey)) {
        return false;
    }
    QList<protocol::Json> &held = _heldFrames[senderId];
    if (!chat->pendingPeerKey() || !sameKey(*chat->pendingPeerKey(), senderKey)) {
        // Only the latest claimant is kept; an earlier one's frames stay on the relay.
        held.clear();
        _log(QStringLiteral("WARNING: another key claims chat ") + loggable(senderId) + QStringLiteral(": ") +
             loggable(senderKey, 12) +
             QStringLiteral("...; its messages are held until the key is accepted"));
        QList<Chat> chats = _state.chats;
        for (Chat &each : chats) {
            if (each.id() == senderId) {
                each = each.copyWith({.pendingPeerKey = std::optional<QString>(senderKey)});
            }
        }
        replace(_state.copyWith({.chats = std::move(chats)}));
        Q_EMIT chatChanged(senderId);
        _saveToStorage();
    }
    const QString id = textOf(frame, "id");
    const bool known = std::any_of(held.cbegin(), held.cend(),
                                   [&](const protocol::Json &each) { return textOf(each, "id") == id; });
    if (!known) {
        held.append(frame);
    }
    return true;
}

void ChatNotifier::acceptPeerKey(QString chatId)
{
    const Chat *chat = _state.findChat(chatId);
    if (!chat || !chat->pendingPeerKey()) {
        return;
    }
    const QString newKey = *chat->pendingPeerKey();
    QList<Chat> chats = _state.chats;
    for (Chat &each : chats) {
        if (each.id() == chatId) {
            each = each.copyWith({.peerTrustLevel = TrustLevel::unverified,
                                  .peerPublicKey = newKey,
                                  .pendingPeerKey = std::optional<QString>(),
                                  .protection = ChatProtection::unknown});
        }
    }
    replace(_state.copyWith({.chats = std::move(chats)}));
    Q_EMIT chatChanged(chatId);
    // The old key's session is of no use with the new key.
    _ratchetStates.remove(chatId);
    _ratchetSessions.remove(chatId);
    _messageNumbers.remove(chatId);
    _pendingEphemeralKeys.remove(chatId);
    _pendingOneTimePreKeys.remove(chatId);
    _saveRatchetStates();
    _saveToStorage();
    _log(QStringLiteral("Key change accepted for chat ") + chatId + QStringLiteral(": ") + newKey.left(12) +
         QStringLiteral("..."));
    for (protocol::Json &frame : _heldFrames.take(chatId)) {
        _handleIncomingMessage(std::move(frame));
    }
}

void ChatNotifier::rejectPeerKey(QString chatId)
{
    const Chat *chat = _state.findChat(chatId);
    if (!chat || !chat->pendingPeerKey()) {
        return;
    }
    QList<Chat> chats = _state.chats;
    for (Chat &each : chats) {
        if (each.id() == chatId) {
            each = each.copyWith({.pendingPeerKey = std::optional<QString>()});
        }
    }
    replace(_state.copyWith({.chats = std::move(chats)}));
    Q_EMIT chatChanged(chatId);
    _saveToStorage();
    // Acknowledged, so the relay stops handing them out; they are not kept.
    for (const protocol::Json &frame : _heldFrames.take(chatId)) {
        _sendDeliveryReceipt(textOf(frame, "id"), textOf(frame, "sender_pk"));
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
        const CryptoMap result = ratchetOpen(_ratchetStates.value(chatId), *messageJson);
        _ratchetStates.insert(chatId, result.value(QStringLiteral("state")));
        _saveRatchetStates();
        return result.value(QStringLiteral("plaintext"));
    } catch (const std::exception &e) {
        _log(QStringLiteral("Ratchet decrypt failed: ") + errorText(e));
    }
    return std::nullopt;
}

CryptoMap ChatNotifier::ratchetOpen(const QString &state, const QString &messageJson) const
{
    const protocol::Json message = protocol::Json::parse(messageJson.toStdString());
    const auto header = message.find("header_key");
    const QString headerKey = header != message.end() && header->is_string()
                                  ? QString::fromStdString(header->get<std::string>())
                                  : QString();
    QString current = state;
    if (!headerKey.isEmpty()) {
        current = _crypto.ratchetDhStep(current, headerKey);
    }
    return _crypto.ratchetDecrypt(current, messageJson);
}

void ChatNotifier::_sendDeliveryReceipt(const QString &messageId, const QString &senderKey)
{
    queueAck({PendingAck::Kind::delivered, messageId, userIdOf(senderKey)});
}

void ChatNotifier::_sendReadReceipt(const QString &messageId, const QString &senderKey)
{
    queueAck({PendingAck::Kind::read, messageId, userIdOf(senderKey)});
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
