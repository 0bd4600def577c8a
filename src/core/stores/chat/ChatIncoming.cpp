/*
 * Files the frames the relay delivers. Until the history and the sessions are both loaded, frames
 * wait in m_waiting; after that each goes by kind to typing, receipt, caught-up or message
 * handling. Messages are checked for repeats and for a key other than the chat's, and are
 * decrypted under a per-sender session lock while a session is being set up. They go to the groups
 * when they hold a group payload, and are otherwise appended to the sender's chat. State is read
 * and replaced through m_store, and acknowledgements reach m_acks only from callbacks run after
 * saving; receipts for messages not yet present are held until messagesChanged reports their chat.
 */
#include "stores/chat/ChatIncoming.h"
#include "stores/chat/ChatAcknowledgements.h"
#include "stores/chat/ChatLog.h"
#include "stores/chat/ChatSessions.h"
#include "stores/chat/ChatStateHost.h"
#include "stores/chat/EncryptedPreview.h"
#include "stores/chat/ContactName.h"
#include "stores/chat/ErrorText.h"
#include "stores/chat/HexText.h"
#include "stores/chat/MessageLength.h"
#include "stores/chat/UserId.h"
#include "stores/chat/StoredFrame.h"
#include "stores/chat/groups/ChatGroups.h"

#include "protocol/GroupState.h"

#include "logging/Log.h"

#include <QScopeGuard>

#include <algorithm>

namespace corvane {
namespace {

// Cap on remembered received ids; a repeat older than the last 10000 ids is no longer recognised
// by alreadyReceived.
constexpr qsizetype kMaxReceivedIds = 10000;

// How a received message was sealed, from how it opened.
MessageSealing sealingOf(ChatProtection protection, bool preKeyMessage)
{
    // Only sessions and the legacy scheme have a sealing; unencrypted or unknown protection falls
    // through to unknown.
    switch (protection) {
    case ChatProtection::doubleRatchet:
        return preKeyMessage ? MessageSealing::preKey : MessageSealing::ratchet;
    case ChatProtection::legacy:
        return MessageSealing::legacy;
    case ChatProtection::unencrypted:
    case ChatProtection::unknown:
        break;
    }
    return MessageSealing::unknown;
}

QString qText(const std::string &text)
{
    return QString::fromStdString(text);
}

bool sameKey(const QString &a, const QString &b)
{
    // Keys are compared without regard to case, so the same key written in different letter case
    // still matches.
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

QString lengthOrNull(const std::optional<QString> &text)
{
    return text ? QString::number(text->size()) : QStringLiteral("null");
}

} // namespace

ChatIncoming::ChatIncoming(const CryptoFFI &crypto, ChatSessions &sessions, ChatAcknowledgements &acks,
                           ChatStateHost &store, QObject *parent)
    : QObject(parent), m_crypto(crypto), m_sessions(sessions), m_acks(acks), m_store(store)
{
}

void ChatIncoming::historyLoaded()
{
    m_historyLoaded = true;
    releaseWaiting();
}

bool ChatIncoming::isReady() const
{
    // Both must hold: the repeat checks read the history, and decryption needs the sessions.
    return m_historyLoaded && m_sessions.isLoaded();
}

void ChatIncoming::releaseWaiting()
{
    if (!isReady()) {
        return;
    }
    // Frames that came in while loading, in arrival order.
    std::deque<protocol::Json> waiting = std::exchange(m_waiting, {});
    for (protocol::Json &frame : waiting) {
        file(std::move(frame));
    }
}

QCoro::Task<> ChatIncoming::file(protocol::Json frame)
{
    if (!isReady()) {
        // Frames of every kind that arrive before readiness are kept whole and filed later by
        // releaseWaiting.
        m_waiting.push_back(std::move(frame));
        co_return;
    }
    switch (protocol::frameKind(frame)) {
    case protocol::FrameKind::typing:
        fileTyping(protocol::TypingFrame::fromJson(frame));
        break;
    case protocol::FrameKind::receipt:
        fileReceipt(protocol::ReceiptFrame::fromJson(frame));
        break;
    case protocol::FrameKind::caughtUp:
        // The caught-up signal waits until no message is still being filed; emitCaughtUpWhenFiled
        // is called again as each one leaves.
        m_caughtUpPending = true;
        emitCaughtUpWhenFiled();
        break;
    case protocol::FrameKind::message: {
        auto filing = fileMessage(std::move(frame));
        co_await filing;
        break;
    }
    }
}

void ChatIncoming::fileTyping(const protocol::TypingFrame &frame)
{
    const QString senderKey = qText(frame.senderPk);
    const QString senderId = userIdOf(senderKey);
    // A typing frame counts only if it comes from the key the chat already has; a sender with no
    // chat yet is still recorded.
    if (const Chat *chat = m_store.state().findChat(senderId);
        chat && chat->peerPublicKey() && !sameKey(*chat->peerPublicKey(), senderKey)) {
        return; // not the contact this chat is pinned to
    }
    const bool isTyping = frame.isTyping;

    // Typing is kept per chat id as a set of keys, and an entry is removed when its last key
    // stops, so no empty set lingers.
    QMap<QString, QSet<QString>> typing = m_store.state().typingUsers;
    if (isTyping) {
        typing[senderId].insert(senderKey);
    } else if (auto entry = typing.find(senderId); entry != typing.end()) {
        entry->remove(senderKey);
        if (entry->isEmpty()) {
            typing.erase(entry);
        }
    }
    m_store.replace(m_store.state().copyWith({.typingUsers = std::move(typing)}));
    m_store.typingChanged(senderId);
}

void ChatIncoming::fileReceipt(const protocol::ReceiptFrame &frame)
{
    const QString messageId = qText(frame.messageId);
    const std::string_view kindName = protocol::toString(frame.receiptType);
    const QString kind = QString::fromLatin1(kindName.data(), static_cast<qsizetype>(kindName.size()));
    chatLog(QStringLiteral("Receipt: ") + loggable(messageId) + QStringLiteral(" ") + loggable(kind));
    // Only a message this side sent, and (when the relay names who
    // acknowledged) only in that contact's chat: nobody else can mark a
    // message, and no receipt touches a received one.
    const std::optional<QString> from =
        frame.senderId ? std::optional<QString>(qText(*frame.senderId)) : std::nullopt;
    // The groups get the first chance; only a receipt they did not take is tried on direct
    // messages.
    if (m_groups && m_groups->receipt(messageId, kind, from)) {
        return;
    }
    if (applyReceipt(messageId, kind, from)) {
        return;
    }
    // At 1000 held receipts, a new id evicts the first entry in the container's order; a receipt
    // for an id already held is never refused.
    constexpr qsizetype kMostEarlyReceipts = 1000;
    if (m_earlyReceipts.size() >= kMostEarlyReceipts && !m_earlyReceipts.contains(messageId)) {
        m_earlyReceipts.erase(m_earlyReceipts.begin());
    }
    EarlyReceipt &held = m_earlyReceipts[messageId];
    // A held read is not lowered by a later delivered receipt, and the sender named last is the
    // one kept.
    if (held.kind != QLatin1String("read")) {
        held.kind = kind;
    }
    held.from = from;
}

bool ChatIncoming::applyReceipt(const QString &messageId, const QString &kind,
                                const std::optional<QString> &from)
{
    auto isMine = [&](const Message &message) { return message.isOutgoing() && message.id() == messageId; };
    // Messages are moved out of the state while lists are edited; the replace below puts them back
    // on every path, including when none was touched.
    MessageMap messages = std::exchange(m_store.state().messages, {});
    QList<QString> touchedChats;
    // The receipt carries no time of its own: it is when this side learnt it.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (auto list = messages.begin(); list != messages.end(); ++list) {
        // Only lists holding the id are touched (and copied when shared).
        if ((from && list.key() != *from) || std::none_of(list->cbegin(), list->cend(), isMine)) {
            continue;
        }
        touchedChats.append(list.key());
        for (Message &message : *list) {
            if (isMine(message)) {
                // Status never goes back: a delivered receipt for a message already read leaves it
                // read.
                const bool read = kind == QLatin1String("read") || message.status() == MessageStatus::read;
                // It arrived: the frame kept to post it again is not needed.
                message = withPayload(message.copyWith(read ? MessageStatus::read : MessageStatus::delivered),
                                      std::nullopt);
                // Times come from now only where they are missing: the delivery time when none is
                // recorded, and the read time only for a read message without one.
                message = message.withTimes(message.deliveredAt() ? std::nullopt : std::optional(now),
                                            read && !message.readAt() ? std::optional(now) : std::nullopt);
            }
        }
    }
    if (!touchedChats.isEmpty()) {
        Q_EMIT receiptArrived(messageId);
    }
    m_store.replace(m_store.state().copyWith({.messages = std::move(messages)}));
    if (touchedChats.isEmpty()) {
        return false;
    }
    for (const QString &chatId : touchedChats) {
        m_store.messageChanged(chatId, messageId);
    }
    // The relay keeps the receipt until told that the new status is on disk.
    m_store.save([this, messageId] { m_acks.receiptStored(messageId); });
    return true;
}

void ChatIncoming::messagesChanged(const QString &chatId)
{
    if (m_earlyReceipts.isEmpty()) {
        return;
    }
    QList<QString> arrived;
    // Ids are gathered first because applyReceipt replaces the state being iterated.
    for (const Message &message : m_store.state().messages.value(chatId)) {
        if (m_earlyReceipts.contains(message.id())) {
            arrived.append(message.id());
        }
    }
    for (const QString &messageId : arrived) {
        const EarlyReceipt held = m_earlyReceipts.take(messageId);
        applyReceipt(messageId, held.kind, held.from);
    }
}

QCoro::Task<> ChatIncoming::fileMessage(protocol::Json json)
{
    const protocol::MessageFrame frame = protocol::MessageFrame::fromJson(json);
    const QString senderKey = qText(frame.senderPk);
    const QString id = qText(frame.id);
    // A frame without a timestamp is dated at the moment it is filed.
    const qint64 time = frame.timestamp.value_or(QDateTime::currentMSecsSinceEpoch());
    const QDateTime frameTime = QDateTime::fromMSecsSinceEpoch(time, Qt::UTC);

    // Repeats are known by sender and id together: another sender using the
    // same id is not a repeat and cannot suppress the message.
    const QString flightKey = userIdOf(senderKey) + QLatin1Char('/') + id;
    // Three checks: ids already stored for this sender, ids the groups already took, and a copy
    // with the same sender and id still being filed.
    if (alreadyReceived(senderKey, id) || (m_groups && m_groups->alreadyReceived(senderKey, id)) ||
        m_inFlight.contains(flightKey)) {
        chatLog(QStringLiteral("DUPLICATE message skipped: ") + loggable(id));
        // The relay keeps a message until it is acknowledged; a repeat means
        // the first acknowledgement may have been lost. It goes once the
        // first copy is on disk.
        if (!m_inFlight.contains(flightKey)) {
            // A copy still in flight acknowledges itself once stored, so only a repeat of a
            // finished message is acknowledged again.
            m_store.afterSaves([this, id, senderKey] { m_acks.delivered(id, senderKey); });
        }
        co_return;
    }
    chatLog(QStringLiteral("Incoming: id=") + loggable(id) + QStringLiteral(" sender=") +
            loggable(senderKey, 12) + QStringLiteral("..."));
    const QString senderId = userIdOf(senderKey);
    // A frame from a key the chat does not hold is handed to the sessions and filed no further.
    if (holdIfForeignKey(senderId, senderKey, json)) {
        co_return;
    }

    // Marked before the first await, so a repeat arriving during decryption is caught by
    // m_inFlight; the guard clears it on every exit, including errors and early returns.
    m_inFlight.insert(flightKey);
    auto leaveFlight = qScopeGuard([this, flightKey] {
        m_inFlight.remove(flightKey);
        emitCaughtUpWhenFiled();
    });
    try {
        // A pre-key message sets up the sender's session; messages behind it
        // from the same sender wait for it, so none is read without its session.
        std::optional<KeyedLock::Guard> session;
        // A sender already locked means an earlier pre-key message is still setting up the
        // session, so an ordinary message waits its turn too.
        if (frame.isPreKeyMessage() || m_sessions.isLocked(senderId)) {
            auto turn = m_sessions.lock(senderId);
            session.emplace(co_await turn);
        }

        auto decrypting = decrypt(frame, senderId, senderKey, time);
        Decrypted decrypted = co_await decrypting;
        // A group's payload belongs to its group, not to the sender's chat.
        if (decrypted.text && m_groups) {
            std::optional<protocol::GroupPayload> payload;
            try {
                payload = protocol::GroupPayload::fromPlaintext(decrypted.text->toStdString());
            } catch (const std::exception &e) {
                chatLog(QStringLiteral("WARNING: a group payload that cannot be read was dropped: ") + errorText(e));
                m_store.afterSaves([this, id, senderKey] { m_acks.delivered(id, senderKey); });
                co_return;
            }
            if (payload) {
                auto receiving = m_groups->receive(id, senderKey, frameTime, std::move(*payload));
                co_await receiving;
                co_return;
            }
        }
        // The tile is updated before the text is checked, so even an unreadable message raises the
        // unread count.
        noteInChat(senderId, senderKey, frameTime);
        // No sender of ours writes more: such a text is not kept, and the
        // message shows as one that could not be read.
        if (decrypted.text && characterCount(*decrypted.text) > kMaxMessageLength) {
            chatLog(
                QStringLiteral("WARNING: a message of ") + QString::number(characterCount(*decrypted.text)) +
                QStringLiteral(" characters was refused: the most is ") + QString::number(kMaxMessageLength));
            decrypted.text.reset();
        }
        // Without text, both sealing and protection are unknown, which leaves the chat's
        // protection as it was.
        store(Message({.id = id,
                       .chatId = senderId,
                       .senderId = senderKey,
                       .text = decrypted.text,
                       .type = MessageType::text,
                       .timestamp = frameTime,
                       .status = MessageStatus::delivered,
                       .isOutgoing = false,
                       .travel = {.sealing = decrypted.text ? sealingOf(decrypted.protection, frame.isPreKeyMessage())
                                                            : MessageSealing::unknown}}),
              decrypted.text ? decrypted.protection : ChatProtection::unknown);
        // A name is passed on only from a message that decrypted and was stored.
        if (decrypted.text && decrypted.senderName) {
            Q_EMIT nameAnnounced(senderId, *decrypted.senderName);
        }
    } catch (const std::exception &e) {
        chatLogCaught(QStringLiteral("ERROR in _handleIncomingMessage: "), e);
    }
}

void ChatIncoming::noteInChat(const QString &senderId, const QString &senderKey, const QDateTime &time)
{
    // updateChat reports whether the chat exists; an existing tile shows the encrypted preview and
    // gains one unread message.
    const bool known = m_store.updateChat(senderId, [&](const Chat &chat) {
        return std::optional<Chat::Changes>({.lastMessage = encryptedPreview(),
                                             .lastMessageTime = time,
                                             .unreadCount = chat.unreadCount() + 1});
    });
    if (!known) {
        // A first message from a key creates a direct chat pinned to that key and named by its
        // first 12 characters.
        m_store.addChat(Chat({.id = senderId,
                              .type = ChatType::direct,
                              .name = senderKey.left(12),
                              .lastMessage = encryptedPreview(),
                              .lastMessageTime = time,
                              .unreadCount = 1,
                              .peerPublicKey = senderKey}));
        chatLog(QStringLiteral("New chat created: ") + loggable(senderId));
    }
}

QCoro::Task<ChatIncoming::Decrypted> ChatIncoming::decrypt(protocol::MessageFrame frame, QString senderId,
                                                           QString senderKey, qint64 time)
{
    // A message that does not decrypt keeps no text at all (the screens
    // show their fixed "could not be decrypted" notice): nothing a sender
    // put in the frame reaches the chat unauthenticated.
    Decrypted result;
    const QString ciphertext = qText(frame.ciphertext);
    const QString ephemeralKey = qText(frame.ephemeralKey.value_or(std::string()));
    try {
        const std::optional<LocalIdentity> &me = m_sessions.identity();
        // Without an identity or a sender key nothing is tried, and the text stays empty.
        if (!me || senderKey.isEmpty()) {
            chatLog(QStringLiteral("WARNING: cannot decrypt — missing secret key or sender_pk"));
        } else if (!ephemeralKey.isEmpty()) {
            std::optional<QString> oneTimePreKey;
            if (frame.oneTimePreKey) {
                oneTimePreKey = qText(*frame.oneTimePreKey);
            }
            auto opening =
                m_sessions.openPreKeyMessage(senderId, senderKey, ciphertext, ephemeralKey, oneTimePreKey);
            result.text = co_await opening;
            result.protection = ChatProtection::doubleRatchet;
        } else if (m_sessions.canDecrypt(senderId)) {
            result.text = m_sessions.decrypt(senderId, ciphertext);
            chatLog(QStringLiteral("Decrypted with Double Ratchet: ") + lengthOrNull(result.text));
            result.protection = ChatProtection::doubleRatchet;
        } else {
            // The legacy scheme decrypts a JSON envelope rebuilt from the frame's fields under the
            // same key names, with a missing nonce given as an empty string.
            protocol::Json envelope = protocol::Json::object();
            envelope["id"] = frame.id;
            envelope["sender_pk"] = senderKey.toStdString();
            envelope["nonce"] = frame.nonce.value_or(std::string());
            envelope["ciphertext"] = frame.ciphertext;
            envelope["timestamp"] = time;
            const QString secret = m_crypto.sharedSecret(me->x25519Secret, senderKey);
            result.text = m_crypto.decrypt(secret, QString::fromStdString(envelope.dump()));
            chatLog(QStringLiteral("Decrypted with legacy DH: ") + lengthOrNull(result.text));
            result.protection = ChatProtection::legacy;
        }
        // A session's message may carry the sender's name (ContactName.h).
        if (result.text && result.protection == ChatProtection::doubleRatchet) {
            // The ciphertext is read as hex-encoded JSON, and a value that does not decode skips
            // the name.
            if (const std::optional<QString> json = hexToUtf8(ciphertext)) {
                result.senderName = contactName::read(m_crypto, *json, me->x25519Secret, senderKey);
            }
        }
    } catch (const std::exception &e) {
        chatLog(QStringLiteral("ERROR: decrypt failed: ") + errorText(e));
        // An exception on any path leaves the result without text; a protection already set stays,
        // but the caller ignores it when text is absent.
        result.text.reset();
    }
    co_return result;
}

void ChatIncoming::store(Message message, ChatProtection protection)
{
    const QString chatId = message.chatId();
    const QString id = message.id();
    const QString senderKey = message.senderId();
    // The id is recorded before the append, and trimming keeps the set at 10000 ids at most.
    ReceivedIds ids = std::exchange(m_store.state().receivedMessageIds, {});
    ids.insert(id);
    ids.trimTo(kMaxReceivedIds);
    m_store.replace(m_store.state().copyWith({.receivedMessageIds = std::move(ids)}));
    // Acknowledged, and reported, once the message is on disk.
    m_store.appendMessage(message, [this, id, senderKey, message] {
        m_acks.delivered(id, senderKey);
        m_store.messageReceived(message);
    });
    if (protection != ChatProtection::unknown) {
        m_store.updateChat(chatId, [&](const Chat &chat) -> std::optional<Chat::Changes> {
            // No change is made when the chat already has this protection, which avoids a
            // redundant update.
            if (chat.protection() == protection) {
                return std::nullopt;
            }
            return Chat::Changes{.protection = protection};
        });
    }
}

void ChatIncoming::emitCaughtUpWhenFiled()
{
    // Cleared before emitting, so one caught-up frame gives one signal.
    if (m_caughtUpPending && m_inFlight.isEmpty()) {
        m_caughtUpPending = false;
        Q_EMIT caughtUp();
    }
}

bool ChatIncoming::alreadyReceived(const QString &senderKey, const QString &id)
{
    const ChatState &state = m_store.state();
    // The id set is the fast first test; a hit is then confirmed against the sender's own message
    // list.
    if (!state.receivedMessageIds.contains(id)) {
        return false;
    }
    // The id was seen: from this sender? Stored messages are searched from
    // the newest, where a repeat usually finds its first copy.
    const MessageList list = state.messages.value(userIdOf(senderKey));
    return std::any_of(list.crbegin(), list.crend(), [&](const Message &message) {
        return !message.isOutgoing() && message.id() == id && message.senderId() == senderKey;
    });
}

bool ChatIncoming::holdIfForeignKey(const QString &senderId, const QString &senderKey,
                                    const protocol::Json &frame)
{
    const Chat *chat = m_store.state().findChat(senderId);
    // A sender with no chat matters only when a group lists it under a different key; otherwise
    // the frame is not held.
    if (!chat && m_groups) {
        // A member of the user's groups under another key than the groups
        // name: held as in a direct chat, which the notice needs.
        const std::optional<protocol::GroupMember> member = m_groups->member(senderId);
        if (!member || sameKey(QString::fromStdString(member->x25519PublicKey), senderKey)) {
            return false;
        }
        // The new chat is pinned to the key the group lists, so the sender's own key becomes a
        // pending claimant below.
        m_store.addChat(Chat({.id = senderId,
                              .type = ChatType::direct,
                              .name = QString::fromStdString(member->name),
                              .peerPublicKey = QString::fromStdString(member->x25519PublicKey)}));
        chat = m_store.state().findChat(senderId);
    }
    if (!chat || !chat->peerPublicKey() || sameKey(*chat->peerPublicKey(), senderKey)) {
        return false;
    }
    // A key already pending is still held but not logged or recorded again; a different key
    // replaces the pending one.
    const bool newClaimant = !chat->pendingPeerKey() || !sameKey(*chat->pendingPeerKey(), senderKey);
    m_sessions.holdFrame(senderId, frame, newClaimant);
    if (newClaimant) {
        chatLog(QStringLiteral("WARNING: another key claims chat ") + loggable(senderId) +
                QStringLiteral(": ") + loggable(senderKey, 12) +
                QStringLiteral("...; its messages are held until the key is accepted"));
        m_store.updateChat(senderId, {.pendingPeerKey = std::optional<QString>(senderKey)});
    }
    return true;
}

} // namespace corvane
