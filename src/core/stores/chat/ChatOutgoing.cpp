/*
 * Turns a user's text into an encrypted post to the relay and keeps the message's status in the
 * store in step with it. send checks the identity, the chat and the length, and hands groups to
 * ChatGroups. It then either parks the message as pending, for the outbox to bring back through
 * deliverWaiting, or calls deliver. deliver posts a stored frame or a new session seal, and uses
 * the legacy envelope only for a contact without a pre-key bundle. It sorts failures into waiting
 * again or failed, then finish writes the outcome. A sent message arms a timer that turns it
 * queued unless a receipt comes first.
 */
#include "stores/chat/ChatOutgoing.h"
#include "stores/chat/ChatLog.h"
#include "stores/chat/ChatOutbox.h"
#include "stores/chat/ChatSessions.h"
#include "stores/chat/ChatStateHost.h"
#include "stores/chat/ContactName.h"
#include "stores/chat/ErrorText.h"
#include "stores/chat/SessionErrors.h"
#include "stores/chat/StoredSession.h"
#include "stores/chat/groups/ChatGroups.h"

#include "crypto/CryptoFFI.h"
#include "network/RateLimitWait.h"
#include "network/SendBodies.h"
#include "protocol/Hex.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>

#include <stdexcept>

namespace corvane {
namespace {

// "id" of an encryption result's JSON, when it is text.
std::optional<QString> idOf(const QString &json)
{
    const protocol::Json parsed = protocol::Json::parse(json.toStdString());
    const auto id = parsed.find("id");
    // Anything else, a missing id or one that is not text, gives nullopt, and the caller keeps the
    // id it had.
    if (id != parsed.end() && id->is_string()) {
        return QString::fromStdString(id->get<std::string>());
    }
    return std::nullopt;
}

MessageSealing sealingOf(SendPath path)
{
    switch (path) {
    case SendPath::preKeyMessage:
        return MessageSealing::preKey;
    case SendPath::ratchetMessage:
        return MessageSealing::ratchet;
    case SendPath::legacyEnvelope:
        return MessageSealing::legacy;
    case SendPath::none:
        break;
    }
    // SendPath::none, and any value outside the cases, reads as unknown; finish sets a sealing
    // only after something went out.
    return MessageSealing::unknown;
}

ChatProtection protectionOf(SendPath path)
{
    switch (path) {
    case SendPath::preKeyMessage:
    case SendPath::ratchetMessage:
        return ChatProtection::doubleRatchet;
    case SendPath::legacyEnvelope:
        return ChatProtection::legacy;
    case SendPath::none:
        break;
    }
    return ChatProtection::unknown;
}

} // namespace

bool isUsableContactKey(const QString &key)
{
    // Exactly 64 hex digits in either case, the length of a 32-byte key written in hex: 63 digits,
    // or a 0x prefix, fail.
    static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]{64}$"));
    return hex.match(key).hasMatch();
}

std::optional<QString> whyChatCannotSend(const Chat &chat)
{
    // Groups known to ChatGroups never get here, since whyCannotSend and send hand them over
    // first, so a group chat here is one without members.
    if (chat.type() == ChatType::group) {
        return QStringLiteral("this group is of an older kind, without members, and cannot send; "
                              "delete it and create a new group");
    }
    if (!chat.peerPublicKey() || !isUsableContactKey(*chat.peerPublicKey())) {
        return QStringLiteral("this chat has no usable contact key, so nothing can be sent encrypted; "
                              "paste the contact's invite to add the key");
    }
    return std::nullopt;
}

std::optional<QString> ChatOutgoing::whyCannotSend(const Chat &chat) const
{
    // ChatGroups answers for its own groups; every other chat, a memberless group included, goes
    // through whyChatCannotSend.
    if (m_groups && m_groups->isGroup(chat.id())) {
        return m_groups->whyCannotSend(chat.id());
    }
    return whyChatCannotSend(chat);
}

QString newMessageId()
{
    // 128 bits from the system's secure source: ids never collide, and no
    // one can guess the next one to pre-empt it.
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    // Four 32-bit words make 16 bytes, so every id is 32 lowercase hex characters.
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex());
}

ChatOutgoing::ChatOutgoing(const CryptoFFI &crypto, RelayClient &relay, ChatSessions &sessions,
                           ChatStateHost &store, QObject *parent)
    : QObject(parent), m_crypto(crypto), m_relay(relay), m_sessions(sessions), m_store(store),
      m_outbox(relay, store)
{
    // The outbox runs the rounds but sends through this object; deliverWaiting's true or false
    // tells it whether to go on with the next message.
    m_outbox.setDeliver([this](Message message) { return deliverWaiting(std::move(message)); });
}

ChatOutgoing::~ChatOutgoing()
{
    qDeleteAll(m_deliveryTimers);
}

QCoro::Task<SendResult> ChatOutgoing::send(QString chatId, QString text)
{
    const std::optional<LocalIdentity> me = m_sessions.identity();
    if (!me) {
        chatLog(QStringLiteral("ERROR: cannot send — auth not set"));
        co_return SendResult{};
    }
    const Chat *found = m_store.state().findChat(chatId);
    if (!found) {
        chatLog(QStringLiteral("ERROR: chat ") + chatId + QStringLiteral(" not found"));
        co_return SendResult{};
    }
    // Checked before the group hand-off, so the limit holds for group messages as well.
    if (characterCount(text) > kMaxMessageLength) {
        chatLog(QStringLiteral("ERROR: message of ") + QString::number(characterCount(text)) +
                QStringLiteral(" characters not sent: the most is ") + QString::number(kMaxMessageLength));
        co_return SendResult{};
    }
    if (m_groups && m_groups->isGroup(chatId)) {
        auto sendingToGroup = m_groups->send(chatId, text);
        co_return co_await sendingToGroup;
    }
    // Only one-to-one chats get here, so the plain check is enough; its text goes back to the
    // caller as the failure.
    if (const std::optional<QString> why = whyChatCannotSend(*found)) {
        chatLog(QStringLiteral("ERROR: chat ") + chatId + QStringLiteral(" cannot send: ") + *why);
        SendResult refused;
        refused.failure = why;
        co_return refused;
    }

    Sending sending;
    sending.chatId = chatId;
    sending.text = text;
    sending.localId = newMessageId();
    sending.time = QDateTime::currentDateTimeUtc();
    // The wire id starts as the local id; a session seal or a legacy envelope may carry another,
    // and the stored message is then renamed to it.
    sending.wireId = sending.localId;
    // Behind what already waits, or while the relay cannot be reached, the
    // message waits in the outbox: it is kept, and goes out in its turn.
    const bool waits = m_outbox.mustWait(chatId);
    m_store.appendMessage(Message({.id = sending.localId,
                                   .chatId = chatId,
                                   .senderId = me->userId,
                                   .text = text,
                                   .type = MessageType::text,
                                   .timestamp = sending.time,
                                   .status = waits ? MessageStatus::pending : MessageStatus::sending,
                                   .isOutgoing = true,
                                   .travel = {.waited = waits}}));
    if (waits) {
        chatLog(QStringLiteral("Message ") + sending.localId + QStringLiteral(" waits in the outbox"));
        // The preview is set now, because finish runs for this message only when a round delivers
        // it.
        m_store.updateChat(chatId, Chat::Changes{.lastMessage = text, .lastMessageTime = sending.time});
        m_outbox.request();
        co_return SendResult{sending.wireId, SendPath::none, std::nullopt, QStringLiteral("it waits for the relay"),
                             std::nullopt};
    }
    auto delivering = deliver(sending, *me);
    co_await delivering;
    // Path none means nothing went out: the message waits again or failed for good, and only then
    // are the failure and session error reported.
    const bool failed = sending.path == SendPath::none;
    co_return SendResult{sending.wireId, sending.path, sending.number, failed ? sending.failure : std::nullopt,
                         failed ? sending.sessionError : std::nullopt};
}

QCoro::Task<bool> ChatOutgoing::deliverWaiting(Message message)
{
    const std::optional<LocalIdentity> me = m_sessions.identity();
    if (!me) {
        // Without an identity nothing can be sealed: false ends the round and the message stays
        // pending.
        co_return false;
    }
    if (!m_store.state().findChat(message.chatId())) {
        co_return true; // its chat is gone, and the message with it
    }
    Sending sending;
    sending.chatId = message.chatId();
    sending.text = message.text().value_or(QString());
    sending.localId = message.id();
    sending.time = message.timestamp();
    sending.wireId = sending.localId;
    // Sealed before: the same frame goes again, so it cannot arrive twice.
    if (message.encryptedPayload()) {
        sending.frame = StoredFrame::fromText(*message.encryptedPayload());
        // A stored frame under another id is not this message's; dropping it makes deliver seal
        // the text anew.
        if (sending.frame && sending.frame->id() != message.id()) {
            sending.frame.reset();
        }
    }
    // moveStatus changes only a message whose status is still `from`, so a left-over "sending"
    // message simply stays "sending".
    moveStatus(sending.chatId, sending.localId, MessageStatus::pending, MessageStatus::sending);
    auto delivering = deliver(sending, *me);
    co_await delivering;
    // True when it went out or failed for good; false when it waits again, which ends the round.
    co_return !sending.waiting;
}

void ChatOutgoing::retry(const QString &chatId, const QString &messageId)
{
    // Only a failed message moves back to pending; for any other status nothing changes, though a
    // round is still asked for.
    moveStatus(chatId, messageId, MessageStatus::failed, MessageStatus::pending);
    m_outbox.request();
}

namespace {

// A failure that may pass: no answer (no connection, a timeout, the Tor
// proxy), the relay's own trouble (5xx) or its rate limit (429).
bool passes(const RelayError &e)
{
    // Status 0 is a post with no HTTP answer. For example, a 503 or a rate limit waits again,
    // while a 400 or 404 fails for good.
    return e.status() == 0 || e.status() >= 500 || e.isRateLimited();
}

} // namespace

void ChatOutgoing::postFailed(Sending &sending, const RelayError &error)
{
    if (passes(error)) {
        // The relay's Retry-After, when given, reaches the outbox timer through
        // sending.retryAfter.
        waitAgain(sending, errorText(error), error.retryAfter());
    } else {
        chatLog(QStringLiteral("ERROR: send failed: ") + errorText(error));
        sending.failure = errorText(error);
    }
}

void ChatOutgoing::waitAgain(Sending &sending, const QString &reason, std::optional<std::chrono::seconds> retryAfter)
{
    chatLog(QStringLiteral("Message ") + sending.localId + QStringLiteral(" waits in the outbox: ") + reason);
    sending.failure = reason;
    sending.waiting = true;
    sending.retryAfter = retryAfter;
}

QCoro::Task<> ChatOutgoing::deliver(Sending &sending, LocalIdentity me)
{
    const QString chatId = sending.chatId;
    // Marked before the first await, so while this message posts the outbox does not take it for a
    // left-over; the mark is removed at the end on every path.
    m_outbox.started(sending.localId);
    try {
        const Chat *found = m_store.state().findChat(chatId);
        if (!found) {
            throw std::runtime_error("the chat is gone");
        }
        sending.peerKey = found->peerPublicKey();
        sending.ownKey = me.x25519Public;
        sending.deadline = std::chrono::steady_clock::now() + m_sendTimeout;
        // Nothing goes out in the clear: a chat without a contact key (one
        // written to before its key was known) cannot send.
        if (!sending.peerKey || sending.peerKey->size() < 8) {
            throw std::runtime_error("the chat has no contact key");
        }
        // The recipient id is the key's first 8 characters, which the size check above makes sure
        // exist.
        sending.recipientId = sending.peerKey->left(8);
        // A frame sealed for a key the contact no longer has is sealed anew.
        if (sending.frame && sending.frame->peerKey.compare(*sending.peerKey, Qt::CaseInsensitive) != 0) {
            chatLog(QStringLiteral("Message ") + sending.localId +
                    QStringLiteral(" was sealed for the contact's former key; it is sealed again"));
            sending.frame.reset();
        }
        // A first message whose key agreement another message has carried
        // since (this one was refused, so the relay never kept it) goes as
        // an ordinary message of the session instead.
        if (sending.frame && sending.frame->opensSession() && !m_sessions.isOpening(chatId)) {
            // Without a frame, postInSession seals the text in the session as it stands.
            sending.frame.reset();
        }

        // Set when the message may not go out in a weaker form than the
        // chat's session (a refused bundle, a refused post), or waits.
        bool refused = false;
        {
            try {
                if (sending.frame) {
                    const StoredFrame stored = *sending.frame;
                    auto posting = postFrame(sending, stored);
                    co_await posting;
                } else {
                    auto posting = postInSession(sending);
                    co_await posting;
                }
            } catch (const NotStored &e) {
                chatLog(QStringLiteral("ERROR: send failed: ") + errorText(e) + QStringLiteral("; nothing was sent"));
                sending.failure = errorText(e);
                refused = true;
            } catch (const SessionStartFailed &e) {
                const bool unreachable = e.reason() == SessionStartError::bundleUnreachable ||
                                         e.reason() == SessionStartError::relayUnreachable;
                // refused stays false, so the legacy envelope below is tried.
                if (e.reason() == SessionStartError::noPreKeyBundle) {
                    // Only a contact without a bundle is written to the old way.
                    chatLog(QStringLiteral("X3DH/Double Ratchet failed: ") + errorText(e) +
                            QStringLiteral(", falling back to legacy DH"));
                } else if (unreachable) {
                    // The bundle or the relay could not be reached: the message waits in the
                    // outbox rather than going out without a session.
                    waitAgain(sending, errorText(e), std::nullopt);
                    refused = true;
                } else {
                    chatLog(QStringLiteral("ERROR: send failed: ") + errorText(e) +
                            QStringLiteral("; not sent without its session"));
                    sending.failure = errorText(e);
                    // The reason reaches the caller of send in SendResult.
                    sending.sessionError = e.reason();
                    refused = true;
                }
            } catch (const RelayError &e) {
                postFailed(sending, e);
                refused = true;
            } catch (const std::exception &e) {
                chatLog(QStringLiteral("ERROR: send failed: ") + errorText(e) +
                        QStringLiteral("; not sent without its session"));
                sending.failure = errorText(e);
                refused = true;
            }
        }
        // The legacy envelope goes only when nothing went out and nothing refused it: after
        // noPreKeyBundle, or when postInSession returned with no session.
        if (sending.path == SendPath::none && !refused) {
            try {
                auto posting = postLegacy(sending, me.x25519Secret);
                co_await posting;
            } catch (const RelayError &e) {
                postFailed(sending, e);
            } catch (const std::exception &e) {
                chatLog(QStringLiteral("ERROR: send failed: ") + errorText(e));
                sending.failure = errorText(e);
            }
        }

        const bool sent = sending.path != SendPath::none;
        if (sent) {
            armDeliveryTimer(chatId, sending.wireId);
            m_outbox.delivered();
        } else if (sending.waiting) {
            // postponed arms the retry timer; a reconnect can start a round sooner.
            m_outbox.postponed(sending.retryAfter);
        }
        // For example, a timeout has status 0: it passes, so waiting is set, the timer is armed
        // and the message turns pending again.
        finish(sending, sent               ? MessageStatus::sent
                        : sending.waiting ? MessageStatus::pending
                                          : MessageStatus::failed);
    } catch (const std::exception &e) {
        chatLogCaught(QStringLiteral("ERROR in sendMessage: "), e);
        // A message that can never leave is shown as failed, not as sending.
        moveStatus(chatId, sending.localId, MessageStatus::sending, MessageStatus::failed);
        sending.path = SendPath::none;
        // Cleared so deliverWaiting returns true: the message is failed, and the round goes on
        // with the next one.
        sending.waiting = false;
    }
    m_outbox.ended(sending.localId);
}

QCoro::Task<> ChatOutgoing::postInSession(Sending &sending)
{
    const QString &chatId = sending.chatId;
    // A session is set up by one send at a time; a send that finds one being
    // set up waits until its first message is posted.
    std::optional<KeyedLock::Guard> setup;
    // A send opens a session when there is none, or when the one there is still opening because
    // its first message has not been posted.
    auto opensSession = [&] { return !m_sessions.hasSession(chatId) || m_sessions.isOpening(chatId); };
    bool newSession = opensSession();
    // A send that opens a session, or that finds another send holding the chat's lock, waits its
    // turn for the lock.
    if (newSession || m_sessions.isLocked(chatId)) {
        auto turn = m_sessions.lock(chatId);
        setup.emplace(co_await turn);
        // Asked again after the turn: a send ahead may have opened the session and posted its
        // first message meanwhile.
        newSession = opensSession();
        if (!m_sessions.hasSession(chatId)) {
            auto initiating = m_sessions.initiate(chatId, sending.recipientId, sending.peerKey);
            co_await initiating;
        }
    }
    if (!m_sessions.hasSession(chatId)) {
        // initiate may leave no session without throwing; deliver then finds path none with
        // nothing refused and tries the legacy envelope.
        co_return;
    }
    // The state before and after sealing lets putBack undo the seal if the commit below fails.
    const std::optional<StoredSession> before = m_sessions.sessionOf(chatId);
    ChatSessions::Sealed sealed = m_sessions.encrypt(chatId, sending.text);
    // The user's name rides along the first time, and after it changed.
    std::optional<QString> announcing = m_displayName ? contactName::cleaned(*m_displayName) : std::nullopt;
    // In an existing session the name is left out when the same cleaned name has already gone to
    // this chat.
    if (announcing && !newSession && m_nameSent.value(chatId) == *announcing) {
        announcing.reset();
    }
    if (announcing && m_sessions.identity()) {
        sealed.messageJson = contactName::attach(m_crypto, sealed.messageJson, *announcing,
                                                 m_sessions.identity()->x25519Secret, sending.ownKey, *sending.peerKey);
    }
    const QString after = m_sessions.sessionOf(chatId).value_or(StoredSession{}).state;
    if (auto id = idOf(sealed.messageJson)) {
        // The sealed JSON's id, when it has one, becomes the wire id, and keepFrame below renames
        // the stored message to it.
        sending.wireId = *id;
    }
    // A new session's first message carries its key agreement; when the
    // contact's own pre-key message opened the session meanwhile, there is
    // none, and the message is an ordinary one of that session.
    const std::optional<ChatSessions::Opening> opening =
        newSession ? m_sessions.opening(chatId) : std::optional<ChatSessions::Opening>();
    StoredFrame stored{*sending.peerKey, protocol::WireTextMessage{}};
    // The pre-key message carries the sealed JSON as hex; the ordinary wire message carries it as
    // bytes, together with the message number.
    if (opening) {
        protocol::PreKeyMessage first =
            preKeyMessage(protocol::toHex(sealed.messageJson.toStdString()), opening->ephemeralKey.toStdString(),
                          sending.wireId.toStdString(), sending.ownKey.toStdString(), sending.recipientId.toStdString());
        if (opening->oneTimePreKey) {
            first.oneTimePreKey = opening->oneTimePreKey->toStdString();
        }
        stored.frame = std::move(first);
    } else {
        protocol::WireTextMessage wire;
        wire.id = sending.wireId.toStdString();
        wire.to = sending.recipientId.toStdString();
        wire.fromSealedCert = protocol::textToBytes(sending.ownKey.toStdString());
        wire.ciphertext = protocol::textToBytes(sealed.messageJson.toStdString());
        wire.messageNumber = sealed.number;
        stored.frame = std::move(wire);
    }
    // The message (under the id it goes out with, with the frame it went
    // into) and the session that sealed it are on disk before anything
    // leaves: a ratchet key that left the machine is never used again, even
    // after a crash, and a retry posts this very frame.
    keepFrame(sending, stored.toText());
    // commit writes the store; false means the frame is not on disk, so the seal is undone and the
    // send is refused as NotStored.
    auto committing = m_store.commit();
    if (!co_await committing) {
        m_sessions.putBack(chatId, before, after);
        // The session is back before this seal: its frame must never leave.
        keepFrame(sending, std::nullopt);
        throw NotStored("the message could not be stored");
    }
    // Until the first message has been posted the opening stays: the next
    // send (or the next start) goes behind it in the outbox.
    auto posting = postFrame(sending, stored);
    co_await posting;
    // postFrame sets no number for a pre-key message, so the seal's number is set here for both
    // kinds.
    sending.number = sealed.number;
    if (announcing) {
        // Recorded only after the post: a post that threw sends the name again next time.
        m_nameSent.insert(chatId, *announcing);
    }
}

QCoro::Task<> ChatOutgoing::postFrame(Sending &sending, const StoredFrame &stored)
{
    auto posting = postWithinLimits(sending, [&]() -> QCoro::Task<> {
        // The frame's kind picks the relay call: a wire text message, else a pre-key message.
        if (const auto *ratchet = std::get_if<protocol::WireTextMessage>(&stored.frame)) {
            return m_relay.sendWireMessage(*ratchet);
        }
        return m_relay.sendPreKeyMessage(std::get<protocol::PreKeyMessage>(stored.frame));
    });
    co_await posting;
    if (const auto *ratchet = std::get_if<protocol::WireTextMessage>(&stored.frame)) {
        chatLog(QStringLiteral("Sent Double Ratchet message: ") + sending.wireId + QStringLiteral(" msgNum=") +
                QString::number(ratchet->messageNumber));
        sending.path = SendPath::ratchetMessage;
        sending.number = ratchet->messageNumber;
        co_return;
    }
    // Posting the first message ends the opening, so later sends in this chat no longer count as
    // opening the session.
    if (m_sessions.isOpening(sending.chatId)) {
        m_sessions.openingSent(sending.chatId);
    }
    chatLog(QStringLiteral("Sent PreKeyMessage (X3DH): ") + sending.wireId);
    sending.path = SendPath::preKeyMessage;
}

QCoro::Task<> ChatOutgoing::postLegacy(Sending &sending, QString ownSecret)
{
    // The legacy secret comes from the user's own secret and the contact's key, and the text is
    // sealed directly, with no session or stored frame.
    const QString secret = m_crypto.sharedSecret(ownSecret, *sending.peerKey);
    const QString envelope = m_crypto.encrypt(secret, sending.ownKey, sending.text);
    // The envelope's id, else the local id, becomes the wire id, and finish stores the message
    // under it.
    sending.wireId = idOf(envelope).value_or(sending.localId);
    auto posting = postWithinLimits(sending, [&] { return m_relay.sendMessage(sending.recipientId, envelope); });
    co_await posting;
    chatLog(QStringLiteral("Sent with legacy DH"));
    sending.path = SendPath::legacyEnvelope;
}

QCoro::Task<> ChatOutgoing::postWithinLimits(const Sending &sending, std::function<QCoro::Task<>()> post)
{
    const QString id = sending.wireId;
    // retryWhileRateLimited posts again while the relay limits requests, up to the deadline; the
    // log lambda holds a copy of the id, not sending itself.
    auto posting = retryWhileRateLimited(std::move(post), sending.deadline, [id](std::chrono::seconds wait) {
        chatLog(QStringLiteral("The relay is limiting requests: message ") + id +
                QStringLiteral(" is posted again in ") + QString::number(wait.count()) + QStringLiteral(" s"));
    });
    co_await posting;
}

void ChatOutgoing::keepFrame(Sending &sending, std::optional<QString> frame)
{
    // The map is moved out of the state, edited, and put back whole through replace.
    MessageMap messages = std::exchange(m_store.state().messages, {});
    for (Message &message : messages[sending.chatId]) {
        if (message.id() == sending.localId) {
            // The message takes the wire id, stays "sending", and holds the frame as its payload,
            // or no payload when the frame is none.
            message = withPayload(message.copyWith(MessageStatus::sending, sending.wireId), frame);
        }
    }
    m_store.replace(m_store.state().copyWith({.messages = std::move(messages)}));
    m_store.messageChanged(sending.chatId, sending.localId);
    // With the same id there is nothing to rename, and the in-flight mark stays as it is.
    if (sending.wireId == sending.localId) {
        return;
    }
    // The in-flight mark and localId follow the new id, so the outbox still sees this process's
    // post, and finish and moveStatus find the message.
    m_outbox.ended(sending.localId);
    m_outbox.started(sending.wireId);
    Q_EMIT messageRenamed(sending.chatId, sending.localId, sending.wireId);
    sending.localId = sending.wireId;
}

void ChatOutgoing::finish(const Sending &sending, MessageStatus status)
{
    // A receipt can overtake the post's answer: what it said stays.
    auto after = [&](const Message &message) {
        const bool receipted =
            message.status() == MessageStatus::delivered || message.status() == MessageStatus::read;
        // A delivered or read status stays; otherwise the message takes the status the send ended
        // with.
        return receipted ? message.status() : status;
    };
    // The relay took the frame: it is not needed again.
    // One more try, how it was sealed once it went out, and whether it
    // waits in the outbox now.
    auto kept = [&](const Message &message) {
        MessageTravel travel = message.travel();
        ++travel.tries;
        if (sending.path != SendPath::none) {
            travel.sealing = sealingOf(sending.path);
        }
        travel.waited = travel.waited || status == MessageStatus::pending;
        const Message next = message.withTravel(travel);
        // The frame is dropped only when something went out; a waiting or failed message keeps it,
        // so a retry posts the same frame.
        return sending.path != SendPath::none ? withPayload(next, std::nullopt) : next;
    };
    m_store.updateMessages(sending.chatId, [&](const Message &message) -> std::optional<Message> {
        if (message.id() == sending.localId) {
            return kept(message.copyWith(after(message), sending.wireId));
        }
        // A message already stored under the wire id is updated too, unless a receipt has marked
        // it delivered or read.
        if (message.id() == sending.wireId && after(message) == status) {
            return kept(message.copyWith(status));
        }
        return std::nullopt;
    });
    Chat::Changes changes{.lastMessage = sending.text, .lastMessageTime = sending.time};
    if (sending.path != SendPath::none) {
        changes.protection = protectionOf(sending.path);
    }
    m_store.updateChat(sending.chatId, changes);
}

void ChatOutgoing::moveStatus(const QString &chatId, const QString &messageId, MessageStatus from, MessageStatus to)
{
    m_store.updateMessages(chatId, [&](const Message &message) -> std::optional<Message> {
        if (message.id() != messageId || message.status() != from) {
            return std::nullopt;
        }
        return message.copyWith(to);
    });
}

void ChatOutgoing::armDeliveryTimer(const QString &chatId, const QString &wireId)
{
    // A new timer for the same wire id replaces the old one, so at most one runs per message.
    if (QTimer *old = m_deliveryTimers.take(wireId)) {
        old->stop();
        old->deleteLater();
    }
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setInterval(m_deliveryTimeout);
    QObject::connect(timer, &QTimer::timeout, this, [this, chatId, wireId] { deliveryTimerFired(chatId, wireId); });
    m_deliveryTimers.insert(wireId, timer);
    timer->start();
}

void ChatOutgoing::deliveryTimerFired(const QString &chatId, const QString &wireId)
{
    // No receipt in time: a message still "sent" turns queued, and any other status stays.
    moveStatus(chatId, wireId, MessageStatus::sent, MessageStatus::queued);
    if (QTimer *timer = m_deliveryTimers.take(wireId)) {
        timer->deleteLater();
    }
}

void ChatOutgoing::receiptArrived(const QString &messageId)
{
    // A receipt stops the timer, so the message never turns queued through it.
    if (QTimer *timer = m_deliveryTimers.take(messageId)) {
        timer->stop();
        timer->deleteLater();
    }
}

void ChatOutgoing::clear()
{
    for (QTimer *timer : std::as_const(m_deliveryTimers)) {
        timer->stop();
        timer->deleteLater();
    }
    m_deliveryTimers.clear();
}

void ChatOutgoing::sendTyping(const QString &chatId, bool isTyping)
{
    if (!m_sessions.identity()) {
        return;
    }
    if (m_groups && m_groups->isGroup(chatId)) {
        m_groups->sendTyping(chatId, isTyping);
        return;
    }
    const Chat *chat = m_store.state().findChat(chatId);
    // The same check as for sending: the chat has a 64-digit hex key, so left(8) below takes a
    // real prefix.
    if (!chat || whyChatCannotSend(*chat)) {
        return;
    }
    m_relay.sendTypingIndicator(chat->peerPublicKey()->left(8), isTyping);
}

} // namespace corvane
