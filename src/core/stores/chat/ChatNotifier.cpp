#include "stores/chat/ChatNotifier.h"
#include "stores/chat/ErrorText.h"

#include "crypto/CryptoError.h"
#include "crypto/CryptoFFI.h"
#include "logging/Log.h"
#include "logging/StackTrace.h"
#include "network/RequestSigner.h"
#include "storage/PreferencesStore.h"
#include "storage/SecureStorage.h"

#include <QDateTime>
#include <QTimer>

namespace corvane {

ChatNotifier::ChatNotifier(const CryptoFFI &crypto, SecureStorage &secure, PreferencesStore &prefs,
                           RelayClientOptions relayOptions, QObject *parent)
    : QObject(parent), _crypto(crypto), _secure(secure), _prefs(prefs), _relay(std::move(relayOptions)), _sessionLocks(this)
{
    _history = std::make_unique<ChatHistory>(ChatHistory::pathBeside(prefs.filePath()), secure, prefs);
    try {
        QObject::connect(&_relay, &RelayClient::messages, this,
                         [this](const protocol::Json &frame) { _handleIncomingMessage(frame); });
        QObject::connect(&_relay, &RelayClient::connectionState, this, [this](bool connected) {
            _log(QStringLiteral("Connection state: ") +
                 (connected ? QStringLiteral("connected") : QStringLiteral("disconnected")));
            replace(_state.copyWith({.isConnected = connected}));
            // Back on line: what waited for the relay goes now.
            if (connected && !_acks.isEmpty() && !_ackRunning) {
                if (_ackRetryTimer) {
                    _ackRetryTimer->stop();
                }
                runAcks();
            }
            Q_EMIT connectionChanged(connected);
        });
        // A load replaces the whole state.
        QObject::connect(this, &ChatNotifier::loaded, this, &ChatNotifier::stateReset);
        QTimer::singleShot(0, this, [this] { _loadFromStorage(); });
    } catch (const std::exception &e) {
        logCaught(QStringLiteral("ERROR in ChatNotifier constructor: "), e);
    }
}

ChatNotifier::~ChatNotifier()
{
    // The relay client is a member and goes after the state it would report
    // into: nothing it says while closing may reach this object any more.
    QObject::disconnect(&_relay, nullptr, this, nullptr);
    qDeleteAll(_deliveryTimers);
}

void ChatNotifier::replace(ChatState next)
{
    _state = std::move(next);
    Q_EMIT changed();
}

void ChatNotifier::_log(const QString &message) const
{
    log(QStringLiteral("ChatNotifier"), message);
}

void ChatNotifier::logCaught(const QString &what, const std::exception &e) const
{
    _log(what + errorText(e));
    _log(QStringLiteral("ERROR stack: ") + stackTrace());
}

void ChatNotifier::setAuth(std::optional<QString> ed25519PublicKey, std::optional<QString> ed25519SecretKey,
                           QString x25519PublicKey, QString x25519SecretKey, QString userId)
{
    _ed25519PublicKey = std::move(ed25519PublicKey);
    _ed25519SecretKey = std::move(ed25519SecretKey);
    _x25519PublicKey = std::move(x25519PublicKey);
    _x25519SecretKey = std::move(x25519SecretKey);
    _userId = std::move(userId);
    // Requests act for this identity from now on; a relay that knows its
    // signing key refuses them unsigned.
    if (_ed25519SecretKey && !_ed25519SecretKey->isEmpty()) {
        _relay.setRequestSigner(makeRequestSigner(_crypto, *_userId, *_ed25519SecretKey));
    } else {
        _relay.setRequestSigner(std::nullopt);
    }
    try {
        if (_x25519PublicKey->size() < 12) {
            throw std::length_error("public key shorter than 12 characters");
        }
        _log(QStringLiteral("Auth set: userId=") + *_userId + QStringLiteral(" pk=") + _x25519PublicKey->left(12) +
             QStringLiteral("..."));
    } catch (const std::exception &e) {
        logCaught(QStringLiteral("ERROR in setAuth: "), e);
    }
}

QCoro::Task<> ChatNotifier::connectToRelay(QString userId, QString x25519PublicKey)
{
    _log(QStringLiteral("Connecting to relay: userId=") + userId);
    // The relay calls below report their own failures; these catches are for
    // anything unexpected, so the remaining steps still run.
    try {
        auto registering = _relay.registerUser(userId, x25519PublicKey);
        co_await registering;
    } catch (const std::exception &e) {
        _log(QStringLiteral("register failed: ") + errorText(e));
        _log(QStringLiteral("register stack: ") + stackTrace());
    }
    if (_ed25519PublicKey && _ed25519SecretKey) {
        try {
            auto binding = _relay.bindIdentity(userId, x25519PublicKey, *_ed25519PublicKey);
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
    try {
        auto connecting = _relay.connect(userId);
        co_await connecting;
    } catch (const std::exception &e) {
        _log(QStringLiteral("connect failed: ") + errorText(e));
        _log(QStringLiteral("connect stack: ") + stackTrace());
    }
    auto preparingBundle = _ensurePreKeyBundle(userId);
    co_await preparingBundle;
    co_await _loadRatchetStates();
}

QString ChatNotifier::addChat(QString name, std::optional<QString> peerPublicKey)
{
    QString id;
    try {
        id = peerPublicKey && peerPublicKey->size() > 8 ? peerPublicKey->left(8)
                                                         : QString::number(QDateTime::currentMSecsSinceEpoch());
        Chat chat({.id = id, .type = ChatType::direct, .name = name, .peerPublicKey = peerPublicKey});
        QList<Chat> chats = _state.chats;
        chats.prepend(std::move(chat));
        replace(_state.copyWith({.chats = std::move(chats)}));
        Q_EMIT chatAdded(id);
        _saveToStorage();
        _log(QStringLiteral("Chat added: ") + id + QStringLiteral(" name=") + name);
    } catch (const std::exception &e) {
        logCaught(QStringLiteral("ERROR in addChat: "), e);
    }
    return id;
}

void ChatNotifier::deleteChat(QString chatId)
{
    try {
        MessageMap messages = _state.messages;
        messages.remove(chatId);
        QList<Chat> chats = _state.chats;
        chats.removeIf([&](const Chat &chat) { return chat.id() == chatId; });
        replace(_state.copyWith({.chats = std::move(chats), .messages = std::move(messages)}));
        Q_EMIT chatRemoved(chatId);
        _saveToStorage();
    } catch (const std::exception &e) {
        logCaught(QStringLiteral("ERROR in deleteChat: "), e);
    }
}

void ChatNotifier::markRead(QString chatId)
{
    try {
        QList<Chat> chats = _state.chats;
        bool changedAny = false;
        for (Chat &chat : chats) {
            if (chat.id() == chatId && chat.unreadCount() != 0) {
                chat = chat.copyWith({.unreadCount = 0});
                changedAny = true;
            }
        }
        if (changedAny) {
            replace(_state.copyWith({.chats = std::move(chats)}));
            Q_EMIT chatChanged(chatId);
            // Saved, so the read state survives a restart.
            _saveToStorage();
        }
    } catch (const std::exception &e) {
        logCaught(QStringLiteral("ERROR in markRead: "), e);
    }
}

QCoro::Task<std::optional<QString>> ChatNotifier::createGroup(QString groupId)
{
    if (!_userId) {
        co_return std::nullopt;
    }
    try {
        auto creating = _relay.createGroup(groupId, *_userId);
        const std::optional<protocol::Json> answer = co_await creating;
        if (!answer) {
            co_return std::nullopt;
        }
        const auto mask = answer->find("admin_mask");
        if (mask == answer->end() || !mask->is_string()) {
            throw std::runtime_error("admin_mask missing from the relay's answer");
        }
        const QString adminMask = QString::fromStdString(mask->get<std::string>());
        QMap<QString, QString> masks = _state.groupMasks;
        masks.insert(groupId, adminMask);
        Chat chat({.id = groupId, .type = ChatType::group, .name = groupId, .memberCount = 1});
        QList<Chat> chats = _state.chats;
        chats.prepend(std::move(chat));
        replace(_state.copyWith({.chats = std::move(chats), .groupMasks = std::move(masks)}));
        Q_EMIT chatAdded(groupId);
        _saveToStorage();
        co_return adminMask;
    } catch (const std::exception &e) {
        _log(QStringLiteral("ERROR: createGroup failed: ") + errorText(e));
    }
    co_return std::nullopt;
}

void ChatNotifier::setActiveConversation(std::optional<QString> chatId)
{
    if (chatId) {
        replace(_state.copyWith({.activeConversationId = std::move(chatId)}));
    } else {
        replace(_state.copyWith({.clearActiveConversation = true}));
    }
}

void ChatNotifier::disconnect()
{
    _relay.disconnect();
}

void ChatNotifier::markVerified(QString chatId)
{
    QList<Chat> chats = _state.chats;
    for (Chat &chat : chats) {
        if (chat.id() == chatId) {
            chat = chat.copyWith({.peerTrustLevel = TrustLevel::verified});
        }
    }
    replace(_state.copyWith({.chats = std::move(chats)}));
    Q_EMIT chatChanged(chatId);
    _saveToStorage();
}

} // namespace corvane
