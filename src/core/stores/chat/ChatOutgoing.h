#pragma once

#include "network/RelayClient.h"
#include "models/Chat.h"
#include "models/Message.h"
#include "stores/chat/ChatOutbox.h"
#include "stores/chat/LocalIdentity.h"
#include "stores/chat/MessageLength.h"
#include "stores/chat/SessionErrors.h"
#include "stores/chat/StoredFrame.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

class QTimer;

namespace corvane {

class ChatGroups;
class ChatSessions;
class ChatStateHost;
class CryptoFFI;

// A new message id: 128 random bits as 32 lowercase hex characters.
QString newMessageId();

// How a message went out.
enum class SendPath {
    none,           // it did not go out (refused, or the relay did not take it)
    preKeyMessage,  // the X3DH pre-key message that opens the chat's session
    ratchetMessage, // a Double Ratchet message in the chat's session
    legacyEnvelope, // the legacy envelope, to a contact without a pre-key bundle
};

// Why a chat cannot send at all, in words for the user; nothing when it can.
// A direct chat needs its contact's full key (64 hex characters), and a group
// of the older kind (a name on the relay, no members) has no one to send to:
// no text ever leaves unencrypted.
std::optional<QString> whyChatCannotSend(const Chat &chat);
// The contact's X25519 key in hex, as a session is made with it.
bool isUsableContactKey(const QString &key);

struct SendResult {
    // The id the message ended up with (its wire id); nothing when it was not
    // added (no identity, no such chat, a text longer than the most).
    std::optional<QString> id;
    SendPath path = SendPath::none;
    // Its number in the session, for a pre-key or ratchet message.
    std::optional<qint64> messageNumber;
    // Why it did not go out (path none), in words for the user.
    std::optional<QString> failure;
    // Why the chat's session could not start, when that failed the send.
    std::optional<SessionStartError> sessionError;
};

// The outgoing pipeline of the chat store: adds the message as "sending",
// chooses its protection, seals it, posts it, and sets its status (and wire
// id); a sent message then waits for its receipt, and shows as queued when
// none comes in time.
//
// The protection: the chat's session for a contact with a key (the pre-key
// message that opens it, then ratchet messages); the legacy envelope only for
// a contact the relay has no pre-key bundle for. A chat without a usable
// contact key cannot send (whyChatCannotSend). A message that cannot go in
// its chat's protection fails; it is never posted in a weaker one.
class ChatOutgoing : public QObject {
    Q_OBJECT

public:
    // The longest message text, in characters (MessageLength.h).
    static constexpr qsizetype kMaxMessageLength = corvane::kMaxMessageLength;

    ChatOutgoing(const CryptoFFI &crypto, RelayClient &relay, ChatSessions &sessions, ChatStateHost &store,
                 QObject *parent = nullptr);
    ~ChatOutgoing() override;

    // Adds the message and sends it; while the relay cannot be reached, or
    // while older messages of the chat wait, it waits in the outbox
    // ("pending", path none) and goes out by itself later.
    QCoro::Task<SendResult> send(QString chatId, QString text);
    // The user's display name, which travels (sealed) with the first message
    // of each chat in this run and again after it changed.
    void setDisplayName(std::optional<QString> name) { m_displayName = std::move(name); }
    // A failed message goes back into the outbox.
    void retry(const QString &chatId, const QString &messageId);
    ChatOutbox &outbox() { return m_outbox; }
    void sendTyping(const QString &chatId, bool isTyping);
    // Group chats go out through the groups (each member's session).
    void setGroups(ChatGroups *groups) { m_groups = groups; }
    // Why the chat cannot send, in words for the user; nothing when it can.
    std::optional<QString> whyCannotSend(const Chat &chat) const;

    // How long a sent message waits for a receipt before it shows as queued.
    void setDeliveryTimeout(std::chrono::milliseconds timeout) { m_deliveryTimeout = timeout; }
    // How long a send may take: while the relay limits requests, the message
    // stays "sending" and is posted again when the relay asks, within this.
    void setSendTimeout(std::chrono::milliseconds timeout) { m_sendTimeout = timeout; }
    // A receipt for the message came: it waits no longer.
    void receiptArrived(const QString &messageId);
    // Stops every wait for a receipt (logout).
    void clear();

Q_SIGNALS:
    // A message took the id it goes out with (each time it is sealed).
    void messageRenamed(const QString &chatId, const QString &from, const QString &to);

private:
    struct Sending {
        QString chatId;
        QString text;
        QString localId;
        QDateTime time;
        std::optional<QString> peerKey;
        QString recipientId;
        QString ownKey;
        // The id the message goes out with, once sealed.
        QString wireId;
        SendPath path = SendPath::none;
        std::optional<qint64> number;
        std::chrono::steady_clock::time_point deadline;
        std::optional<QString> failure;
        std::optional<SessionStartError> sessionError;
        // The frame it was sealed into before, posted again unchanged.
        std::optional<StoredFrame> frame;
        // It did not go out for a reason that passes: it waits in the outbox.
        bool waiting = false;
        std::optional<std::chrono::seconds> retryAfter;
    };
    // Seals and posts a message already in the chat (sending), and sets its
    // status: sent, pending (it waits again) or failed.
    QCoro::Task<> deliver(Sending &sending, LocalIdentity me);
    // The outbox's way out: true unless the message waits again.
    QCoro::Task<bool> deliverWaiting(Message message);
    static void waitAgain(Sending &sending, const QString &reason, std::optional<std::chrono::seconds> retryAfter);
    // The relay did not take the post: it waits again when that may pass,
    // else it fails.
    static void postFailed(Sending &sending, const RelayError &error);
    // Posts through `post`, waiting out the relay's rate limits until the
    // send's deadline.
    QCoro::Task<> postWithinLimits(const Sending &sending, std::function<QCoro::Task<>()> post);
    // In the chat's session; throws SessionStartFailed when the session
    // cannot start (noPreKeyBundle: the contact has none), anything else
    // when it cannot go in the session. Returns without
    // posting when the session's opening was taken by the contact's own
    // pre-key message meanwhile.
    QCoro::Task<> postInSession(Sending &sending);
    QCoro::Task<> postLegacy(Sending &sending, QString ownSecret);
    // Posts the frame the message was sealed into (the first time, or again).
    QCoro::Task<> postFrame(Sending &sending, const StoredFrame &stored);
    // The message takes the id it goes out with, and keeps the frame it was
    // sealed into (or none), before it is stored.
    void keepFrame(Sending &sending, std::optional<QString> frame);
    // The message's final status and wire id, and the chat's preview.
    void finish(const Sending &sending, MessageStatus status);
    // The message's status, when it is `from`, becomes `to`.
    void moveStatus(const QString &chatId, const QString &messageId, MessageStatus from, MessageStatus to);
    void armDeliveryTimer(const QString &chatId, const QString &wireId);
    void deliveryTimerFired(const QString &chatId, const QString &wireId);

    const CryptoFFI &m_crypto;
    RelayClient &m_relay;
    ChatSessions &m_sessions;
    ChatStateHost &m_store;
    ChatGroups *m_groups = nullptr;
    QHash<QString, QTimer *> m_deliveryTimers;
    std::chrono::milliseconds m_deliveryTimeout{20000};
    std::chrono::milliseconds m_sendTimeout{60000};
    ChatOutbox m_outbox;
    std::optional<QString> m_displayName;
    // The name each chat's contact has been given in this run.
    QHash<QString, QString> m_nameSent;
};

} // namespace corvane
