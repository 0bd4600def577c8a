/*
 * Builds the chat store and carries out its user-facing operations. The constructor ties the
 * relay, sessions, acknowledgements and the incoming, outgoing and group pipelines together with
 * signals, and the operations change the shared ChatState through replace() or the Host. The
 * outgoing, incoming and group pipelines get the Host, which forwards each call to the store's own
 * member, signal or save. Every relay frame, the caught-up marker included, goes through
 * ChatIncoming::file, so it is handled in arrival order. setAuth gives the sessions their
 * identity, which connectToRelay reads to decide whether to sign and bind.
 */
#include "stores/chat/ChatNotifier.h"
#include "stores/chat/ChatLog.h"
#include "stores/chat/ChatStateHost.h"
#include "stores/chat/ErrorText.h"

#include "crypto/CryptoFFI.h"
#include "logging/StackTrace.h"
#include "network/RequestSigner.h"
#include "protocol/Frames.h"
#include "protocol/Frames.h"
#include "storage/PreferencesStore.h"
#include "storage/SecureStorage.h"

#include <QDateTime>
#include <QTimer>

namespace corvane {

// Adapts the store to ChatStateHost: each override forwards to the store's state, replace(), a
// signal or the save machinery, so the pipelines change state and raise notices without holding
// ChatNotifier itself. It keeps a reference to the store, which owns it through _host.
class ChatNotifier::Host final : public ChatStateHost {
public:
    explicit Host(ChatNotifier &store) : m_store(store) {}

    // A mutable reference: a pipeline that writes through it changes the state without changed()
    // being emitted; replace() is the path that emits.
    ChatState &state() override { return m_store._state; }
    void replace(ChatState next) override { m_store.replace(std::move(next)); }
    void chatAdded(const QString &chatId) override { Q_EMIT m_store.chatAdded(chatId); }
    void chatChanged(const QString &chatId) override { Q_EMIT m_store.chatChanged(chatId); }
    void messageAppended(const QString &chatId) override { Q_EMIT m_store.messageAppended(chatId); }
    void messageChanged(const QString &chatId, const QString &previousId) override
    {
        Q_EMIT m_store.messageChanged(chatId, previousId);
    }
    void typingChanged(const QString &chatId) override { Q_EMIT m_store.typingChanged(chatId); }
    void messageReceived(const Message &message) override { Q_EMIT m_store.messageReceived(message); }
    void save(std::function<void()> whenStored) override { m_store._saveToStorage(std::move(whenStored)); }
    QCoro::Task<bool> commit() override { return m_store.commit(); }
    void afterSaves(std::function<void()> then) override { m_store.afterSaves(std::move(then)); }

private:
    ChatNotifier &m_store;
};

// Members are built in declaration order, and the initializers rely on it: _relay and _host exist
// before the sessions, acknowledgements and pipelines that take references to them. The history
// file goes beside the preferences file.
ChatNotifier::ChatNotifier(const CryptoFFI &crypto, SecureStorage &secure, PreferencesStore &prefs,
                           RelayClientOptions relayOptions, QObject *parent)
    : QObject(parent), _crypto(crypto), _secure(secure), _prefs(prefs), _relay(std::move(relayOptions)),
      _history(std::make_unique<ChatHistory>(ChatHistory::pathBeside(prefs.filePath()), secure, prefs)),
      _host(std::make_unique<Host>(*this)), _sessions(crypto, secure, _relay), _readiness(prefs), _acks(_relay),
      _outgoing(crypto, _relay, _sessions, *_host), _incoming(crypto, _sessions, _acks, *_host),
      _groups(crypto, _sessions, _relay, *_host, _acks, secure)
{
    // _groups is declared, and so built, after both pipelines, so it cannot be passed to their
    // constructors; it is handed over here instead.
    _outgoing.setGroups(&_groups);
    _incoming.setGroups(&_groups);
    // An exception during the wiring is logged and swallowed, so construction always completes;
    // connections made before it stay in place.
    try {
        // The filing task is started and not awaited here, so this handler returns without waiting
        // for the frame to be filed.
        QObject::connect(&_relay, &RelayClient::messages, this,
                         [this](const protocol::Json &frame) { _incoming.file(frame); });
        // Behind the frames before it, through the same filing.
        QObject::connect(&_relay, &RelayClient::caughtUp, this,
                         [this] { _incoming.file(protocol::CaughtUpFrame{}.toJson()); });
        QObject::connect(&_relay, &RelayClient::connectionState, this, [this](bool connected) {
            _log(QStringLiteral("Connection state: ") +
                 (connected ? QStringLiteral("connected") : QStringLiteral("disconnected")));
            // isConnected changes in the state before caughtUp is reset and connectionChanged is
            // emitted, so a listener reading the state sees the new connection.
            replace(_state.copyWith({.isConnected = connected}));
            // A new socket hands out what is stored again: not caught up yet.
            setCaughtUp(false);
            // Back on line: what waited for the relay goes now.
            if (connected) {
                // Acknowledgements that waited out a failed post are retried at once instead of
                // after their pause.
                _acks.retryNow();
            }
            Q_EMIT connectionChanged(connected);
        });
        // releaseWaiting runs on every sessions load; ChatIncoming itself checks that the history
        // has loaded too before it files anything.
        QObject::connect(&_sessions, &ChatSessions::loaded, &_incoming, &ChatIncoming::releaseWaiting);
        // What the user wrote while away goes once the history and the
        // sessions are in.
        _outgoing.outbox().setReady([this] { return _loaded && _sessions.isLoaded() && _sessions.identity(); });
        // The outbox is asked to run both when the sessions load and when the history loads, since
        // its readiness test needs both plus an identity; whichever comes second finds it ready.
        QObject::connect(&_sessions, &ChatSessions::loaded, &_outgoing.outbox(), &ChatOutbox::request);
        QObject::connect(this, &ChatNotifier::loaded, &_outgoing.outbox(), &ChatOutbox::request);
        // Receipts reach the outgoing pipeline, which waits for them on sent messages.
        QObject::connect(&_incoming, &ChatIncoming::receiptArrived, &_outgoing, &ChatOutgoing::receiptArrived);
        QObject::connect(&_incoming, &ChatIncoming::nameAnnounced, this, &ChatNotifier::nameAnnounced);
        // A change on the relay's side: the next start looks again.
        QObject::connect(&_sessions, &ChatSessions::oneTimePreKeyUsed, this, [this] { _readiness.forget(); });
        // Either notice drops the remembered readiness, so the next connectToRelay registers,
        // binds and checks the bundle again.
        QObject::connect(&_relay, &RelayClient::refusedAsUser, this, [this] { _readiness.forget(); });
        // Caught up only counts while connected: if the filing before the marker ends after the
        // socket dropped, the flag stays false.
        QObject::connect(&_incoming, &ChatIncoming::caughtUp, this, [this] { setCaughtUp(_state.isConnected); });
        // A session is stored with the messages, by the same saves.
        QObject::connect(&_sessions, &ChatSessions::changed, this, [this] { _saveToStorage(); });
        // A message whose id changed, for example to its wire id, lets ChatIncoming apply a
        // receipt that arrived before it.
        QObject::connect(this, &ChatNotifier::messageChanged, &_incoming, &ChatIncoming::messagesChanged);
        // Acknowledgements going idle can be the last step before the store is settled.
        QObject::connect(&_acks, &ChatAcknowledgements::idle, this, &ChatNotifier::emitIfSettled);
        QObject::connect(_history.get(), &ChatHistory::olderLoaded, this, &ChatNotifier::olderMessagesLoaded);
        // A load replaces the whole state.
        QObject::connect(this, &ChatNotifier::loaded, this, &ChatNotifier::stateReset);
        // Deferred to the next event-loop turn, so the caller can choose loadOnlyTheFront or
        // loadOnlyTheChats and connect to the load signals first.
        QTimer::singleShot(0, this, [this] { _loadFromStorage(); });
    } catch (const std::exception &e) {
        chatLogCaught(QStringLiteral("ERROR in ChatNotifier constructor: "), e);
    }
}

ChatNotifier::~ChatNotifier()
{
    // The relay client is a member and goes after the state it would report
    // into: nothing it says while closing may reach this object any more.
    QObject::disconnect(&_relay, nullptr, this, nullptr);
}

// Each replacement of the whole state emits changed() once; the finer signals are emitted by
// callers after it.
void ChatNotifier::replace(ChatState next)
{
    _state = std::move(next);
    Q_EMIT changed();
}

// Emits only on a real change, so a burst of reconnects that each reset to false gives one notice.
void ChatNotifier::setCaughtUp(bool caughtUp)
{
    if (_caughtUp != caughtUp) {
        _caughtUp = caughtUp;
        Q_EMIT caughtUpChanged(caughtUp);
    }
}

void ChatNotifier::_log(const QString &message) const
{
    chatLog(message);
}

// The identity goes to the sessions and acknowledgements before the signer is set. An ed25519
// secret that is absent or empty clears the signer, so requests go unsigned.
void ChatNotifier::setAuth(std::optional<QString> ed25519PublicKey, std::optional<QString> ed25519SecretKey,
                           QString x25519PublicKey, QString x25519SecretKey, QString userId)
{
    _sessions.setIdentity(LocalIdentity{userId, x25519PublicKey, x25519SecretKey, ed25519PublicKey, ed25519SecretKey});
    _acks.setUserId(userId);
    // Requests act for this identity from now on; a relay that knows its
    // signing key refuses them unsigned.
    if (ed25519SecretKey && !ed25519SecretKey->isEmpty()) {
        _relay.setRequestSigner(makeRequestSigner(_crypto, userId, *ed25519SecretKey));
    } else {
        _relay.setRequestSigner(std::nullopt);
    }
    try {
        // A key shorter than 12 characters is logged as an error with the stack instead of as a
        // prefix; the identity and signer set above stay in place.
        if (x25519PublicKey.size() < 12) {
            throw std::length_error("public key shorter than 12 characters");
        }
        _log(QStringLiteral("Auth set: userId=") + userId + QStringLiteral(" pk=") + x25519PublicKey.left(12) +
             QStringLiteral("..."));
    } catch (const std::exception &e) {
        chatLogCaught(QStringLiteral("ERROR in setAuth: "), e);
    }
}

QCoro::Task<> ChatNotifier::connectToRelay(QString userId, QString x25519PublicKey)
{
    _log(QStringLiteral("Connecting to relay: userId=") + userId);
    const std::optional<LocalIdentity> &me = _sessions.identity();
    // Signing needs both ed25519 halves; without them the subject stays empty and no readiness is
    // looked up.
    const bool signs = me && me->ed25519Public && me->ed25519Secret;
    // The subject combines the relay address, the x25519 key and the ed25519 public key, so
    // another relay or another key pair is another subject.
    const QString subject = signs ? RelayReadiness::subject(_relay.relayAddress().toString(), x25519PublicKey,
                                                            *me->ed25519Public)
                                  : QString();
    const bool known = signs && _readiness.isKnown(subject);
    // A remembered subject skips registering, binding and the bundle; the binding is recorded as
    // held without asking the relay.
    if (known) {
        IdentityBinding binding;
        binding.bound = true;
        _identityBinding = binding;
        _log(QStringLiteral("Identity and pre-key bundle known to be in order on this relay"));
    }
    // The relay calls below report their own failures; these catches are for
    // anything unexpected, so the remaining steps still run.
    if (!known) {
        try {
            auto registering = _relay.registerUser(userId, x25519PublicKey);
            co_await registering;
        } catch (const std::exception &e) {
            _log(QStringLiteral("register failed: ") + errorText(e));
            _log(QStringLiteral("register stack: ") + stackTrace());
        }
    }
    // Binding needs a signing key, and is skipped once readiness is known.
    if (signs && !known) {
        try {
            auto binding = _relay.bindIdentity(userId, x25519PublicKey, *_sessions.identity()->ed25519Public);
            _identityBinding = co_await binding;
            if (_identityBinding->bound) {
                _log(QStringLiteral("Identity re-registered on server"));
            } else {
                _log(QStringLiteral("WARNING: identity not bound on the relay: ") + _identityBinding->reason());
            }
        } catch (const std::exception &e) {
            _log(QStringLiteral("registerWithIdentity failed: ") + errorText(e));
            _log(QStringLiteral("registerWithIdentity stack: ") + stackTrace());
        }
    }
    // Connecting runs in every case, even after a failed register or bind, so messages can still
    // arrive.
    try {
        auto connecting = _relay.connect(userId);
        co_await connecting;
    } catch (const std::exception &e) {
        _log(QStringLiteral("connect failed: ") + errorText(e));
        _log(QStringLiteral("connect stack: ") + stackTrace());
    }
    // A known relay needs no bundle check after connecting.
    if (known) {
        co_return;
    }
    auto preparingBundle = _sessions.preKeys().ensure(userId);
    const bool bundleInOrder = co_await preparingBundle;
    // Readiness is remembered only when the bundle and the binding both held; a bound identity
    // whose bundle could not be put in order is registered again at the next call.
    if (bundleInOrder && _identityBinding && _identityBinding->bound) {
        _readiness.remember(subject);
    }
}

QString ChatNotifier::addChat(QString name, std::optional<QString> peerPublicKey)
{
    QString id;
    try {
        // The id is the peer key's first 8 characters when the key is longer than 8, else the
        // current time in milliseconds; "abcdefghij" gives "abcdefgh", and a key of exactly 8
        // characters gets a time id.
        id = peerPublicKey && peerPublicKey->size() > 8 ? peerPublicKey->left(8)
                                                         : QString::number(QDateTime::currentMSecsSinceEpoch());
        _host->addChat(Chat({.id = id, .type = ChatType::direct, .name = name, .peerPublicKey = peerPublicKey}));
        _log(QStringLiteral("Chat added: ") + id + QStringLiteral(" name=") + name);
    } catch (const std::exception &e) {
        chatLogCaught(QStringLiteral("ERROR in addChat: "), e);
    }
    return id;
}

void ChatNotifier::deleteChat(QString chatId)
{
    try {
        // Messages and chat list are copied, both edited, and applied in one replace, so no notice
        // sees the chat without its messages or the reverse.
        MessageMap messages = _state.messages;
        messages.remove(chatId);
        QList<Chat> chats = _state.chats;
        chats.removeIf([&](const Chat &chat) { return chat.id() == chatId; });
        replace(_state.copyWith({.chats = std::move(chats), .messages = std::move(messages)}));
        Q_EMIT chatRemoved(chatId);
        _saveToStorage();
    } catch (const std::exception &e) {
        chatLogCaught(QStringLiteral("ERROR in deleteChat: "), e);
    }
}

void ChatNotifier::markRead(QString chatId)
{
    try {
        // Saved, so the read state survives a restart.
        _host->updateChat(chatId, [](const Chat &chat) -> std::optional<Chat::Changes> {
            if (chat.unreadCount() == 0) {
                return std::nullopt;
            }
            return Chat::Changes{.unreadCount = 0};
        });
    } catch (const std::exception &e) {
        chatLogCaught(QStringLiteral("ERROR in markRead: "), e);
    }
}

void ChatNotifier::setPinned(QString chatId, bool pinned)
{
    _host->updateChat(chatId, [pinned](const Chat &chat) -> std::optional<Chat::Changes> {
        if (chat.isPinned() == pinned) {
            return std::nullopt;
        }
        return Chat::Changes{.isPinned = pinned};
    });
}

void ChatNotifier::setMuted(QString chatId, bool muted)
{
    _host->updateChat(chatId, [muted](const Chat &chat) -> std::optional<Chat::Changes> {
        if (chat.isMuted() == muted) {
            return std::nullopt;
        }
        return Chat::Changes{.isMuted = muted};
    });
}

QCoro::Task<std::optional<QString>> ChatNotifier::createGroup(QString groupId)
{
    // Without an identity there is no user id to register the group under, so nothing is asked of
    // the relay.
    if (!_sessions.identity()) {
        co_return std::nullopt;
    }
    try {
        auto creating = _relay.createGroup(groupId, _sessions.identity()->userId);
        const std::optional<protocol::GroupCreatedAnswer> answer = co_await creating;
        if (!answer) {
            co_return std::nullopt;
        }
        const QString adminMask = QString::fromStdString(answer->adminMask);
        QMap<QString, QString> masks = _state.groupMasks;
        // The admin mask is stored before the chat is added, so the group chat already has its
        // mask when it appears.
        masks.insert(groupId, adminMask);
        replace(_state.copyWith({.groupMasks = std::move(masks)}));
        // The creator is the only member, hence a count of 1.
        _host->addChat(Chat({.id = groupId, .type = ChatType::group, .name = groupId, .memberCount = 1}));
        co_return adminMask;
    } catch (const std::exception &e) {
        // The exception is logged and the call gives nothing, as for a refused request.
        _log(QStringLiteral("ERROR: createGroup failed: ") + errorText(e));
    }
    co_return std::nullopt;
}

void ChatNotifier::setActiveConversation(std::optional<QString> chatId)
{
    if (chatId) {
        // Copied first, because chatId is moved into the state on the next line.
        const QString opened = *chatId;
        replace(_state.copyWith({.activeConversationId = std::move(chatId)}));
        // Only while the history is still loading: this chat's messages are read ahead of the
        // others.
        if (!_loaded) {
            _history->loadSoon(opened);
        }
    } else {
        // Clearing uses its own flag rather than an empty activeConversationId.
        replace(_state.copyWith({.clearActiveConversation = true}));
    }
}

void ChatNotifier::disconnect()
{
    _relay.disconnect();
}

void ChatNotifier::markVerified(QString chatId)
{
    _host->updateChat(chatId, {.peerTrustLevel = TrustLevel::verified});
}

void ChatNotifier::acceptPeerKey(QString chatId)
{
    const Chat *chat = _state.findChat(chatId);
    if (!chat || !chat->pendingPeerKey()) {
        return;
    }
    // Copied before updateChat, which may replace the chat the pointer refers to.
    const QString newKey = *chat->pendingPeerKey();
    // The chat is pinned to the new key before the held frames are filed again, so each now
    // matches the pinned key and is filed instead of being held once more.
    _host->updateChat(chatId, {.peerTrustLevel = TrustLevel::unverified,
                               .peerPublicKey = newKey,
                               .pendingPeerKey = std::optional<QString>(),
                               .protection = ChatProtection::unknown});
    // The old key's session is of no use with the new key.
    _sessions.forget(chatId);
    _log(QStringLiteral("Key change accepted for chat ") + chatId + QStringLiteral(": ") + newKey.left(12) +
         QStringLiteral("..."));
    for (protocol::Json &frame : _sessions.takeHeldFrames(chatId)) {
        _incoming.file(std::move(frame));
    }
}

void ChatNotifier::rejectPeerKey(QString chatId)
{
    const Chat *chat = _state.findChat(chatId);
    if (!chat || !chat->pendingPeerKey()) {
        return;
    }
    // Only the notice is cleared; the pinned key and trust stay as they were.
    _host->updateChat(chatId, {.pendingPeerKey = std::optional<QString>()});
    // Acknowledged, so the relay stops handing them out; they are not kept.
    for (const protocol::Json &frame : _sessions.takeHeldFrames(chatId)) {
        // Each held frame is acknowledged as delivered under its id and sender key and never
        // filed, so its text is dropped.
        const protocol::MessageFrame held = protocol::MessageFrame::fromJson(frame);
        _acks.delivered(QString::fromStdString(held.id), QString::fromStdString(held.senderPk));
    }
}

QCoro::Task<std::optional<QString>> ChatNotifier::sendMessage(QString chatId, QString text)
{
    // The result's id is given back whether the message went out or was only queued; it is empty
    // when the message was not added.
    auto sending = _outgoing.send(std::move(chatId), std::move(text));
    const SendResult result = co_await sending;
    co_return result.id;
}

void ChatNotifier::sendTypingIndicator(QString chatId, bool isTyping)
{
    _outgoing.sendTyping(chatId, isTyping);
}

std::optional<QString> ChatNotifier::whyCannotSend(const QString &chatId) const
{
    const Chat *chat = _state.findChat(chatId);
    if (!chat) {
        // An unknown chat gets a reason naming its id; otherwise the outgoing pipeline decides.
        return QStringLiteral("no chat with id ") + chatId;
    }
    return _outgoing.whyCannotSend(*chat);
}

void ChatNotifier::markMessageRead(QString chatId, QString messageId, QString senderKey)
{
    const auto list = _state.messages.constFind(chatId);
    if (list == _state.messages.cend()) {
        return;
    }
    // The read acknowledgement goes only for an incoming message not yet read, and the search
    // stops at the first id match.
    for (const Message &message : *list) {
        if (message.id() == messageId) {
            if (!message.isOutgoing() && message.status() != MessageStatus::read) {
                _acks.read(messageId, senderKey);
            }
            break;
        }
    }
    // When the user first saw it, for the message's info.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    _host->updateMessages(chatId, [&](const Message &message) -> std::optional<Message> {
        // readAt is set once: a message that already has it keeps the first time, and outgoing
        // messages never get one.
        if (message.id() != messageId || message.isOutgoing() || message.readAt()) {
            return std::nullopt;
        }
        return message.withTimes(std::nullopt, now);
    });
}

void ChatNotifier::resetForLogout()
{
    // Disconnecting first stops new frames from arriving while the pipelines are emptied.
    _relay.disconnect();
    _relay.setRequestSigner(std::nullopt);
    _outgoing.clear();
    _sessions.clear();
    _incoming.clear();
    _groups.clear();
    // What the old account owed the relay is dropped with it.
    _awaitingSave.clear();
    _acks.clear();
    _acks.setUserId(std::nullopt);
    _identityBinding.reset();

    // The empty state replaces everything at once, and stateReset tells listeners to rebuild
    // instead of following row notices.
    replace(ChatState{});
    _log(QStringLiteral("State reset for logout"));
    Q_EMIT stateReset();
}

} // namespace corvane
