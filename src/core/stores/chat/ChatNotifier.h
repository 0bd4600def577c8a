#pragma once

#include "crypto/CryptoFFI.h"
#include "network/RelayClient.h"
#include "stores/chat/ChatAcknowledgements.h"
#include "stores/chat/ChatIncoming.h"
#include "stores/chat/ChatOutgoing.h"
#include "stores/chat/ChatSessions.h"
#include "stores/chat/ChatState.h"
#include "stores/chat/RelayReadiness.h"
#include "stores/chat/history/ChatHistory.h"
#include "stores/chat/groups/ChatGroups.h"

#include <QList>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace corvane {

class CryptoFFI;
class PreferencesStore;
class SecureStorage;

// The chat store: the chat list, every conversation's messages and the relay
// status, and the messaging behind them. It holds the state and its notices;
// its parts do the work, each in its own class:
//
//   ChatHistory           chats and messages on disk (rows, texts sealed)
//   ChatSessions          the identity, pre-key bundle and each chat's session
//   ChatOutgoing          sending: protection, sealing, posting, receipts awaited
//   ChatIncoming          receiving: filing, decrypting, storing
//   ChatAcknowledgements  what the relay is owed, retried until it takes it
//
// Saves are coalesced: a burst of changes writes what changed once, on the
// history's worker thread, from an immutable snapshot. A received message is
// acknowledged to the relay once it is on disk.
class ChatNotifier : public QObject {
    Q_OBJECT

public:
    // Starts loading chats and messages on the next turn of the event loop.
    // Frames that arrive before the load has finished wait for it.
    ChatNotifier(const CryptoFFI &crypto, SecureStorage &secure, PreferencesStore &prefs,
                 RelayClientOptions relayOptions = {}, QObject *parent = nullptr);
    ~ChatNotifier() override;

    const ChatState &state() const { return _state; }
    bool isLoaded() const { return _loaded; }
    // For a caller that only reads (the chat list, one conversation): the load
    // stops after the chat list and each conversation's newest messages
    // (frontLoaded()); loadWholeConversation() reads one conversation's
    // older messages. Called before the event loop has turned; nothing is
    // saved or received then.
    void loadOnlyTheFront() { _frontOnly = true; }
    // The same without the newest messages: the chat rows alone.
    void loadOnlyTheChats()
    {
        _frontOnly = true;
        _history->readNoMessagesUpFront();
    }
    bool isFrontLoaded() const { return _frontLoaded; }
    QCoro::Task<> loadWholeConversation(QString chatId);
    RelayClient &relay() { return _relay; }
    const RelayClient &relay() const { return _relay; }
    // The history on disk; its damage() and damaged() tell what could not be read.
    ChatHistory &history() { return *_history; }
    // The sending pipeline: its send() says how a message went out.
    ChatOutgoing &outgoing() { return _outgoing; }
    // The end-to-end encrypted groups.
    ChatGroups &groups() { return _groups; }
    const ChatGroups &groups() const { return _groups; }
    // Why the chat cannot send (no usable contact key, an old group, no longer
    // a member), in words for the user; nothing when it can.
    std::optional<QString> whyCannotSend(const QString &chatId) const;

    void setAuth(std::optional<QString> ed25519PublicKey, std::optional<QString> ed25519SecretKey,
                 QString x25519PublicKey, QString x25519SecretKey, QString userId);
    // Registers, binds the identity, connects and prepares the pre-key
    // bundle. A binding that fails is tried again at the next call; one that
    // held, with the bundle in order, is not asked for again on the same
    // relay with the same keys until something changes (RelayReadiness).
    QCoro::Task<> connectToRelay(QString userId, QString x25519PublicKey);
    // How the last binding of the identity went (nothing before the first).
    const std::optional<IdentityBinding> &identityBinding() const { return _identityBinding; }
    // Adds a direct chat at the front of the list; gives its id.
    QString addChat(QString name, std::optional<QString> peerPublicKey);
    void deleteChat(QString chatId);
    void markRead(QString chatId);
    // Pinned chats come first in the chat list; a muted chat raises no
    // notification. Both are saved with the chat.
    void setPinned(QString chatId, bool pinned);
    void setMuted(QString chatId, bool muted);
    // Registers a group of the older kind (a name on the relay, no members,
    // unable to send; groups() makes the end-to-end encrypted ones). The
    // admin mask the relay gave it, or nothing.
    QCoro::Task<std::optional<QString>> createGroup(QString groupId);
    // A conversation opened while the history is still loading has the rest
    // of its messages read at once, ahead of the other chats (stateReset()
    // follows when they are in).
    void setActiveConversation(std::optional<QString> chatId);
    void disconnect();
    // Auto-delete: removes every message older than `cutoff` from memory and,
    // with the next save, from the history file; the chat tiles' previews and
    // unread counts follow, and a chat left empty stays in the list. Gives
    // how many messages went. Only once loaded() (the whole history is known).
    int removeMessagesBefore(const QDateTime &cutoff);
    void markVerified(QString chatId);
    // A chat whose pendingPeerKey is set: another key claims the contact.
    // Accepting pins the chat to the new key (its session is dropped, the
    // held messages are read, the trust is unverified again); rejecting drops
    // the held messages and the notice.
    void acceptPeerKey(QString chatId);
    void rejectPeerKey(QString chatId);

    // The longest message text, in characters (ChatOutgoing has the reasons).
    static constexpr qsizetype kMaxMessageLength = ChatOutgoing::kMaxMessageLength;

    // Adds the message as "sending", encrypts and posts it. Gives the id the
    // message ends up with (the wire id), or nothing when it was not added
    // (no identity, no such chat, or a text longer than kMaxMessageLength).
    QCoro::Task<std::optional<QString>> sendMessage(QString chatId, QString text);
    void sendTypingIndicator(QString chatId, bool isTyping);
    // The user names the chat; that name wins over the one its contact sends.
    void renameChat(QString chatId, QString name);
    // A failed message goes back into the outbox, to go out in its turn.
    void retryMessage(QString chatId, QString messageId);
    // Removes an outgoing message that has not gone out (failed or waiting)
    // from the chat and, with the next save, from the history. Says whether
    // it did.
    bool deleteUnsentMessage(QString chatId, QString messageId);
    // Removes any message from this device's copy of the chat (the contact
    // keeps theirs). Says whether it did.
    bool deleteMessage(QString chatId, QString messageId);
    void markMessageRead(QString chatId, QString messageId, QString senderKey);

    // How long a sent message waits for a receipt before it shows as queued.
    void setDeliveryTimeout(std::chrono::milliseconds timeout) { _outgoing.setDeliveryTimeout(timeout); }

    // Completes once every save asked for so far has been written (chats,
    // messages and sessions) and every acknowledgement asked for has been
    // posted or, while the relay does not answer, waits for its next try.
    QCoro::Task<> settle();
    // Connected, and the relay has handed out every frame it held for this
    // client when the socket opened (each filed; saving and acknowledging
    // may still run: settle()). False again at every reconnect.
    bool isCaughtUp() const { return _caughtUp; }
    // Why the last save could not be written (the history's own words), until
    // a later one is; nothing while saves succeed.
    const std::optional<QString> &writeFailure() const { return _writeFailure; }
    // Acknowledgements (of received messages, read messages and stored
    // receipts) the relay has not taken yet; they are retried with a growing
    // pause and at every reconnect.
    qsizetype pendingAcknowledgements() const { return _acks.pending(); }

    // Forgets the account in memory: chats, messages, sessions, identity and
    // pending receipts; closes the connection. Saves already running finish
    // (await settle() after this), and later saves write the empty state.
    void resetForLogout();

Q_SIGNALS:
    void changed();
    void loaded();
    // The chat list and each conversation's newest messages are in (or the
    // history could not be read).
    void frontLoaded();
    // A received chat message has been added to its chat and is on disk.
    void messageReceived(const corvane::Message &message);
    // No save is running or waiting and no receipt is being posted.
    void settled();
    // writeFailure() changed: a save could not be written, or one was again.
    void writeFailureChanged();

    // Finer notices beside changed(), each emitted after the state holds the
    // change, so a list can update the one row concerned.
    // A chat was put into the list (its place is its index in state().chats).
    void chatAdded(const QString &chatId);
    // A chat's fields changed in place.
    void chatChanged(const QString &chatId);
    void chatRemoved(const QString &chatId);
    // A message was appended to the end of the chat's messages.
    void messageAppended(const QString &chatId);
    // The message that had this id (its status, and maybe its id, changed in place).
    void messageChanged(const QString &chatId, const QString &previousId);
    void typingChanged(const QString &chatId);
    // Messages left the chat's list (the rest keep their order).
    void messagesRemoved(const QString &chatId);
    void connectionChanged(bool connected);
    // isCaughtUp() changed.
    void caughtUpChanged(bool caughtUp);
    // The whole state was replaced (loaded from disk, or emptied at logout),
    // or a conversation's older messages were put in front of its list.
    void stateReset();

private:
    // The store as its pipelines see it (ChatStateHost).
    class Host;

    void replace(ChatState next);
    // Removes the message when `allowed` says so; the tile follows when it was the newest.
    bool removeMessage(const QString &chatId, const QString &messageId,
                       const std::function<bool(const Message &)> &allowed);
    void _log(const QString &message) const;
    // The contact of this chat sent their display name (ChatNames.cpp).
    void nameAnnounced(const QString &chatId, const QString &name);
    void setChatName(const QString &chatId, const QString &name);

    // --- loading and saving the history (ChatPersistence.cpp) ---
    QCoro::Task<> _loadFromStorage();
    void olderMessagesLoaded(const QString &chatId, const MessageList &older);
    void finishLoad();
    // `whenStored` runs once a save holding the current state has committed.
    void _saveToStorage(std::function<void()> whenStored = {});
    void afterSaves(std::function<void()> then);
    QCoro::Task<bool> commit();
    // Starts the saves on the next turn of the event loop, so that what one
    // step changes together (a message and its session) is saved together.
    void scheduleSaves();
    QCoro::Task<> runSaves();
    // A save that failed is tried again after a growing pause, whether or
    // not anything changes meanwhile.
    void retrySaveLater();
    bool isSettled() const { return !_saveRunning && !_acks.isRunning(); }
    void emitIfSettled();

    const CryptoFFI &_crypto;
    SecureStorage &_secure;
    PreferencesStore &_prefs;
    RelayClient _relay;
    ChatState _state;
    std::unique_ptr<ChatHistory> _history;
    std::optional<IdentityBinding> _identityBinding;
    std::unique_ptr<Host> _host;

    ChatSessions _sessions;
    RelayReadiness _readiness;
    ChatAcknowledgements _acks;
    ChatOutgoing _outgoing;
    ChatIncoming _incoming;
    ChatGroups _groups;

    bool _loaded = false;
    bool _frontOnly = false;
    bool _frontLoaded = false;
    // Saves: one runs at a time; a request while one runs makes one more.
    bool _saveRequested = false;
    bool _saveRunning = false;
    bool _saveRetryArmed = false;
    std::chrono::milliseconds _saveRetryDelay{250};
    // What waits for the next save to commit (acknowledgements, mostly).
    QList<std::function<void()>> _awaitingSave;
    // What waits for the next save to end, committed or not.
    QList<std::function<void(bool)>> _awaitingCommit;
    std::optional<QString> _writeFailure;
    bool _caughtUp = false;
    void setCaughtUp(bool caughtUp);
};

} // namespace corvane
