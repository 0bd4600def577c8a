#include "ChatsBridge.h"

#include "stores/chat/history/ChatHistory.h"

#include "AppRoot.h"
#include "ChatListModel.h"
#include "ChatSearch.h"
#include "logging/Log.h"
#include "models/ContactString.h"
#include "session/ClientSession.h"

#include <QJSEngine>

namespace corvane {

ChatsBridge::ChatsBridge(ClientSession &session, QObject *parent)
    : QObject(parent), m_session(session), m_chatList(new ChatListModel(session.chat, this))
{
    connect(&m_session.chat, &ChatNotifier::connectionChanged, this, &ChatsBridge::connectedChanged);
    connect(&m_session.chat, &ChatNotifier::stateReset, this, &ChatsBridge::connectedChanged);
    connect(&m_session.chat, &ChatNotifier::caughtUpChanged, this, &ChatsBridge::connectedChanged);
    connect(&m_session.chat, &ChatNotifier::writeFailureChanged, this, &ChatsBridge::writeFailureChanged);
    connect(&m_session.chat.history(), &ChatHistory::damaged, this, &ChatsBridge::historyDamaged);
}

QString ChatsBridge::historyDamagedAt() const
{
    const ChatHistory &history = m_session.chat.history();
    if (!history.damage()) {
        return {};
    }
    return history.damage()->keptAt.isEmpty() ? history.filePath() : history.damage()->keptAt;
}

ChatsBridge *ChatsBridge::create(QQmlEngine *, QJSEngine *)
{
    ChatsBridge *bridge = AppRoot::instance().chats();
    QJSEngine::setObjectOwnership(bridge, QJSEngine::CppOwnership);
    return bridge;
}

bool ChatsBridge::connected() const
{
    return m_session.chat.state().isConnected;
}

bool ChatsBridge::caughtUp() const
{
    return m_session.chat.isCaughtUp();
}

QString ChatsBridge::writeFailure() const
{
    const std::optional<QString> &failure = m_session.chat.writeFailure();
    return failure ? m_session.profile.cannotWrite(*failure) : QString();
}

void ChatsBridge::goOnline()
{
    const AuthState &me = m_session.auth.state();
    log(QStringLiteral("ChatListScreen"), QStringLiteral("Auth: userId=") + me.userId.value_or(QStringLiteral("null")) +
                                              QStringLiteral(", pk=") +
                                              (me.x25519PublicKey ? me.x25519PublicKey->left(12) : QStringLiteral("null")) +
                                              QStringLiteral("..."));
    if (!m_session.hasIdentity()) {
        log(QStringLiteral("ChatListScreen"), QStringLiteral("Auth not set, skipping relay connection"));
        return;
    }
    m_session.goOnline();
}

QString ChatsBridge::addChat(const QString &name, const QString &peerPublicKey)
{
    const QString key = peerPublicKey.trimmed();
    return m_session.chat.addChat(name.trimmed(), key.isEmpty() ? std::nullopt : std::optional<QString>(key));
}

void ChatsBridge::deleteChat(const QString &chatId)
{
    m_session.chat.deleteChat(chatId);
}

void ChatsBridge::markRead(const QString &chatId)
{
    m_session.chat.markRead(chatId);
}

void ChatsBridge::createGroup(const QString &name)
{
    const QString trimmed = name.trimmed();
    if (!trimmed.isEmpty()) {
        m_session.chat.createGroup(trimmed);
    }
}

void ChatsBridge::markVerified(const QString &chatId)
{
    m_session.chat.markVerified(chatId);
}

void ChatsBridge::acceptPeerKey(const QString &chatId)
{
    m_session.chat.acceptPeerKey(chatId);
}

void ChatsBridge::rejectPeerKey(const QString &chatId)
{
    m_session.chat.rejectPeerKey(chatId);
}

QVariantMap ChatsBridge::chatInfo(const QString &chatId) const
{
    const Chat *chat = m_session.chat.state().findChat(chatId);
    if (!chat) {
        return {};
    }
    return {
        {QStringLiteral("chatId"), chat->id()},
        {QStringLiteral("name"), chat->name()},
        {QStringLiteral("initial"), nameInitial(chat->name())},
        {QStringLiteral("chatType"), enumName(chat->type())},
        {QStringLiteral("peerPublicKey"), chat->peerPublicKey().value_or(QString())},
        {QStringLiteral("trustLevel"), enumName(chat->peerTrustLevel())},
        {QStringLiteral("protection"), enumName(chat->protection())},
        {QStringLiteral("keyChangePending"), chat->pendingPeerKey().has_value()},
        {QStringLiteral("pendingPeerKey"), chat->pendingPeerKey().value_or(QString())},
    };
}

QString ChatsBridge::contactStringOf(const QString &chatId) const
{
    const Chat *chat = m_session.chat.state().findChat(chatId);
    if (!chat || !chat->peerPublicKey()) {
        return {};
    }
    return contactString(*chat->peerPublicKey(), chat->name());
}

} // namespace corvane
