/*
 * Exposes the session's chat store to QML as a singleton. Read properties pull from the store, its
 * relay, its history and the settings each time they are read, and the constructor turns those
 * objects' signals into this object's change signals. The window title is the only cached value:
 * updateWindowTitle recomputes it on every store change and emits only when the text differs. Most
 * invokables pass through to the chat store, sometimes after trimming input, while createGroup
 * starts a coroutine that runs on after it returns.
 */
#include "ChatsBridge.h"

#include "stores/chat/history/ChatHistory.h"

#include "AppRoot.h"
#include "ChatListModel.h"
#include "ChatSearch.h"
#include "logging/Log.h"
#include "models/ContactString.h"
#include "i18n/S.h"
#include "session/ClientSession.h"
#include "stores/chat/ChatLog.h"
#include "stores/chat/ChatOutgoing.h"

#include <QJSEngine>

namespace corvane {

ChatsBridge::ChatsBridge(ClientSession &session, QObject *parent, const S *texts)
    : QObject(parent), m_session(session), m_chatList(new ChatListModel(session.chat, this)),
      m_messageResults(new MessageSearchModel(session.chat, this)), m_texts(texts)
{
    // Three store signals all map to connectedChanged, because connected and caughtUp share that
    // notify signal.
    connect(&m_session.chat, &ChatNotifier::connectionChanged, this, &ChatsBridge::connectedChanged);
    connect(&m_session.chat, &ChatNotifier::stateReset, this, &ChatsBridge::connectedChanged);
    connect(&m_session.chat, &ChatNotifier::caughtUpChanged, this, &ChatsBridge::connectedChanged);
    connect(&m_session.chat, &ChatNotifier::writeFailureChanged, this, &ChatsBridge::writeFailureChanged);
    connect(&m_session.chat.history(), &ChatHistory::damaged, this, &ChatsBridge::historyDamaged);
    connect(&m_session.chat.relay(), &RelayClient::connectionProblemChanged, this,
            &ChatsBridge::connectionProblemChanged);
    connect(&m_session.chat, &ChatNotifier::changed, this, &ChatsBridge::updateWindowTitle);
    // The note depends on both the settings and the interface language, so both notify it.
    connect(&m_session.settings(), &SettingsNotifier::changed, this, &ChatsBridge::disappearingNoteChanged);
    if (m_texts) {
        connect(m_texts, &S::languageCodeChanged, this, &ChatsBridge::disappearingNoteChanged);
    }
    // Seeds the cached title, so the first change is compared against a real value.
    m_windowTitle = windowTitle();
}

QString ChatsBridge::connectionProblem() const
{
    return m_session.chat.relay().connectionProblem();
}

QString ChatsBridge::windowTitle() const
{
    int unread = 0;
    // Sums unread counts over every chat, muted ones included: 2 and 3 unread give "Corvane (5)".
    for (const Chat &chat : m_session.chat.state().chats) {
        unread += chat.unreadCount();
    }
    return unread > 0 ? QStringLiteral("Corvane (%1)").arg(unread) : QStringLiteral("Corvane");
}

void ChatsBridge::updateWindowTitle()
{
    QString title = windowTitle();
    if (title != m_windowTitle) {
        m_windowTitle = std::move(title);
        Q_EMIT windowTitleChanged();
    }
}

QString ChatsBridge::disappearingNote() const
{
    const SettingsState &settings = m_session.settings().state();
    // Empty when auto-delete is off or AutoDelete::lifetimeOf gives no lifetime for the timer
    // setting.
    if (!settings.autoDeleteEnabled || !AutoDelete::lifetimeOf(settings.autoDeleteTimer)) {
        return {};
    }
    // Without a texts object the note is looked up in English; the timer's label key is
    // "autoDelete" followed by the stored timer value.
    const QString code = m_texts ? m_texts->languageCode() : QStringLiteral("en");
    return S::lookup(code, QStringLiteral("messagesDisappearAfter"))
        .arg(S::lookup(code, QStringLiteral("autoDelete") + settings.autoDeleteTimer));
}

QString ChatsBridge::historyDamagedAt() const
{
    const ChatHistory &history = m_session.chat.history();
    if (!history.damage()) {
        return {};
    }
    // Gives where the damaged part was kept, or the history file's own path when keptAt is empty.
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
    // The store's raw failure text is wrapped by the profile's cannotWrite wording.
    return failure ? m_session.profile.cannotWrite(*failure) : QString();
}

void ChatsBridge::goOnline()
{
    const AuthState &me = m_session.auth.state();
    // Only the first 12 characters of the public key are logged.
    log(QStringLiteral("ChatListScreen"), QStringLiteral("Auth: userId=") + me.userId.value_or(QStringLiteral("null")) +
                                              QStringLiteral(", pk=") +
                                              (me.x25519PublicKey ? me.x25519PublicKey->left(12) : QStringLiteral("null")) +
                                              QStringLiteral("..."));
    // Without an identity no connection is attempted; the skip is only logged.
    if (!m_session.hasIdentity()) {
        log(QStringLiteral("ChatListScreen"), QStringLiteral("Auth not set, skipping relay connection"));
        return;
    }
    m_session.goOnline();
}

QString ChatsBridge::addChat(const QString &name, const QString &peerPublicKey)
{
    const QString key = peerPublicKey.trimmed();
    // The name is trimmed, and a key that is empty or blank after trimming becomes no key at all.
    return m_session.chat.addChat(name.trimmed(), key.isEmpty() ? std::nullopt : std::optional<QString>(key));
}

void ChatsBridge::deleteChat(const QString &chatId)
{
    m_session.chat.deleteChat(chatId);
}

void ChatsBridge::renameChat(const QString &chatId, const QString &name)
{
    m_session.chat.renameChat(chatId, name);
}

QString ChatsBridge::nameOf(const QString &chatId) const
{
    const Chat *chat = m_session.chat.state().findChat(chatId);
    return chat ? chat->name() : QString();
}

void ChatsBridge::markRead(const QString &chatId)
{
    m_session.chat.markRead(chatId);
}

void ChatsBridge::setPinned(const QString &chatId, bool pinned)
{
    m_session.chat.setPinned(chatId, pinned);
}

void ChatsBridge::setMuted(const QString &chatId, bool muted)
{
    m_session.chat.setMuted(chatId, muted);
}

QVariantList ChatsBridge::groupCandidates() const
{
    QVariantList out;
    for (const Chat &chat : m_session.chat.state().chats) {
        // Keeps only direct chats whose key passes isUsableContactKey, in the store's order.
        if (chat.type() == ChatType::direct && chat.peerPublicKey() && isUsableContactKey(*chat.peerPublicKey())) {
            out.append(QVariantMap{{QStringLiteral("chatId"), chat.id()}, {QStringLiteral("name"), chat.name()}});
        }
    }
    return out;
}

void ChatsBridge::createGroup(const QString &name, const QStringList &chatIds)
{
    const QString trimmed = name.trimmed();
    // A name that is blank after trimming, or no chats chosen, creates nothing.
    if (trimmed.isEmpty() || chatIds.isEmpty()) {
        return;
    }
    // The lambda captures nothing and takes name and ids by value, so the coroutine frame owns its
    // copies after createGroup returns; the session is held by reference and must outlive the
    // coroutine.
    [](ClientSession &session, QString groupName, QStringList ids) -> QCoro::Task<> {
        try {
            QList<protocol::GroupMember> members;
            for (const QString &id : ids) {
                // Members are read one at a time in the given order; any failure abandons the
                // whole group.
                auto reading = session.chat.groups().memberFromChat(id);
                members.append(co_await reading);
            }
            auto creating = session.chat.groups().create(groupName, members,
                                                         session.auth.state().displayName.value_or(QString()));
            co_await creating;
        } catch (const std::exception &e) {
            // A failure is only logged; QML gets no signal for it.
            chatLog(QStringLiteral("ERROR: createGroup failed: ") + QString::fromUtf8(e.what()));
        }
    }(m_session, trimmed, chatIds);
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

bool ChatsBridge::hasChat(const QString &chatId) const
{
    return m_session.chat.state().findChat(chatId) != nullptr;
}

QString ChatsBridge::contactStringOf(const QString &chatId) const
{
    const Chat *chat = m_session.chat.state().findChat(chatId);
    // Empty for an unknown chat as well as for a chat without a key.
    if (!chat || !chat->peerPublicKey()) {
        return {};
    }
    return contactString(*chat->peerPublicKey(), chat->name());
}

} // namespace corvane
