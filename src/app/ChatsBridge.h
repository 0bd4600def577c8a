#pragma once

#include "ChatListModel.h"
#include "MessageSearchModel.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace corvane {

class ClientSession;
class S;

// The chat store as QML uses it: the connection flag, the chat list model
// and the store's operations. Coroutines are started here; their failures
// are logged by the store.
class ChatsBridge : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Chats)
    QML_SINGLETON
    Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)
    // Connected, and what waited at the relay has come ("updating" until then).
    Q_PROPERTY(bool caughtUp READ caughtUp NOTIFY connectedChanged)
    // "cannot write to the profile at PATH: reason" while the chats cannot be
    // stored (empty otherwise): shown until a write succeeds again.
    Q_PROPERTY(QString writeFailure READ writeFailure NOTIFY writeFailureChanged)
    Q_PROPERTY(corvane::ChatListModel *chatList READ chatList CONSTANT)
    // The messages the search finds (its text set beside chatList's).
    Q_PROPERTY(corvane::MessageSearchModel *messageResults READ messageResults CONSTANT)
    // Where the damaged part of the chat history was kept, when some of it
    // could not be read (empty otherwise): the user is told.
    Q_PROPERTY(QString historyDamagedAt READ historyDamagedAt NOTIFY historyDamaged)
    // Why the relay cannot be reached when the user must know
    // ("Tor proxy unreachable at HOST:PORT"); empty otherwise.
    Q_PROPERTY(QString connectionProblem READ connectionProblem NOTIFY connectionProblemChanged)
    // "Corvane", or "Corvane (N)" with N unread messages.
    Q_PROPERTY(QString windowTitle READ windowTitle NOTIFY windowTitleChanged)
    // With auto-delete on, what the protection strip adds ("Messages
    // disappear after 24 hours"); empty with it off.
    Q_PROPERTY(QString disappearingNote READ disappearingNote NOTIFY disappearingNoteChanged)

public:
    // texts: the interface's language for disappearingNote (none: English).
    ChatsBridge(ClientSession &session, QObject *parent = nullptr, const S *texts = nullptr);
    static ChatsBridge *create(QQmlEngine *, QJSEngine *);

    bool connected() const;
    bool caughtUp() const;
    QString writeFailure() const;
    ChatListModel *chatList() const { return m_chatList; }
    MessageSearchModel *messageResults() const { return m_messageResults; }
    QString historyDamagedAt() const;
    QString connectionProblem() const;
    QString windowTitle() const;
    QString disappearingNote() const;

    // Hands the identity to the chat store and connects (once).
    Q_INVOKABLE void goOnline();
    // Adds a direct chat; an empty key adds one without a key. Gives its id.
    Q_INVOKABLE QString addChat(const QString &name, const QString &peerPublicKey);
    Q_INVOKABLE void deleteChat(const QString &chatId);
    // The user's own name for the chat, which wins over the one its contact sends.
    Q_INVOKABLE void renameChat(const QString &chatId, const QString &name);
    Q_INVOKABLE QString nameOf(const QString &chatId) const;
    Q_INVOKABLE void markRead(const QString &chatId);
    // Pinned chats come first in the list; a muted chat notifies of nothing.
    Q_INVOKABLE void setPinned(const QString &chatId, bool pinned);
    Q_INVOKABLE void setMuted(const QString &chatId, bool muted);
    // The direct chats a group can be made of (those with a contact key),
    // each {"chatId", "name"}, in list order.
    Q_INVOKABLE QVariantList groupCandidates() const;
    // Creates a group of the user and these direct chats' contacts; the
    // group shows in the list once made (a failure is logged).
    Q_INVOKABLE void createGroup(const QString &name, const QStringList &chatIds);
    Q_INVOKABLE void markVerified(const QString &chatId);
    // Another key claims a contact (Conversation's pendingKey): accepting
    // pins the chat to it and reads what it sent; rejecting drops both.
    Q_INVOKABLE void acceptPeerKey(const QString &chatId);
    Q_INVOKABLE void rejectPeerKey(const QString &chatId);
    // The chat is in the list (a Conversation gives its fields).
    Q_INVOKABLE bool hasChat(const QString &chatId) const;
    // The contact string that shares the chat, or empty when it has no key.
    Q_INVOKABLE QString contactStringOf(const QString &chatId) const;

Q_SIGNALS:
    void connectedChanged();
    void writeFailureChanged();
    void historyDamaged();
    void connectionProblemChanged();
    void windowTitleChanged();
    void disappearingNoteChanged();
    // A notification of this chat was clicked: the window comes up with it open.
    void openChatRequested(const QString &chatId);

private:
    void updateWindowTitle();

    ClientSession &m_session;
    ChatListModel *m_chatList;
    MessageSearchModel *m_messageResults;
    const S *m_texts;
    QString m_windowTitle;
};

} // namespace corvane
