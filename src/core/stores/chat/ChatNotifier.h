#pragma once

#include "network/RelayClient.h"
#include "stores/chat/ChatState.h"
#include "stores/chat/KeyedLock.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <deque>
#include <optional>
#include <utility>

class QTimer;

namespace corvane {

class CryptoFFI;
class PreferencesStore;
class SecureStorage;

// The chat store: the chat list, every conversation's messages and the relay
// status, and the messaging logic behind them — sessions (X3DH and the Double
// Ratchet), sending, receiving, receipts and typing notices.
//
// Chats and messages live in the preferences store ("cv_chats_1",
// "cv_messages_1"); sessions and pre-key secrets in the secure key store.
// Saves are coalesced: a burst of changes writes the newest state once, and
// the history is serialised on a worker thread from an immutable snapshot.
// A received message is acknowledged to the relay once it is on disk.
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
    RelayClient &relay() { return _relay; }

    void setAuth(std::optional<QString> ed25519PublicKey, std::optional<QString> ed25519SecretKey,
                 QString x25519PublicKey, QString x25519SecretKey, QString userId);
    // Registers, connects, prepares the pre-key bundle and loads the sessions.
    QCoro::Task<> connectToRelay(QString userId, QString x25519PublicKey);
    // Adds a direct chat at the front of the list; gives its id.
    QString addChat(QString name, std::optional<QString> peerPublicKey);
    void deleteChat(QString chatId);
    void markRead(QString chatId);
    // The admin mask the relay gave the new group, or nothing.
    QCoro::Task<std::optional<QString>> createGroup(QString groupId);
    void setActiveConversation(std::optional<QString> chatId);
    void disconnect();
    void markVerified(QString chatId);

    // Adds the message as "sending", encrypts and posts it. Gives the id the
    // message ends up with (the wire id), or nothing when it was not added.
    QCoro::Task<std::optional<QString>> sendMessage(QString chatId, QString text);
    void sendTypingIndicator(QString chatId, bool isTyping);
    void markMessageRead(QString chatId, QString messageId, QString senderKey);

    // How long a sent message waits for a receipt before it shows as queued.
    void setDeliveryTimeout(std::chrono::milliseconds timeout) { _deliveryTimeout = timeout; }

    // Completes once every save asked for so far has been written (chats,
    // messages and sessions) and every receipt asked for has been posted.
    QCoro::Task<> settle();

    // Forgets the account in memory: chats, messages, sessions, identity and
    // pending receipts; closes the connection. Saves already running finish
    // (await settle() after this), and later saves write the empty state.
    void resetForLogout();

Q_SIGNALS:
    void changed();
    void loaded();
    // A received chat message has been added to its chat.
    void messageReceived(const corvane::Message &message);
    // No save is running or waiting and no receipt is being posted.
    void settled();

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
    void connectionChanged(bool connected);
    // The whole state was replaced (loaded from disk, or emptied at logout).
    void stateReset();

private:
    friend class ChatNotifierTestAccess;

    // --- state and persistence (ChatNotifier.cpp, ChatPersistence.cpp) ---
    void replace(ChatState next);
    void _log(const QString &message) const;
    void logCaught(const QString &what, const std::exception &e) const;
    QCoro::Task<> _loadFromStorage();
    void _saveToStorage();
    QCoro::Task<> runSaves();
    void finishLoad();
    bool readyForFrames() const { return _loaded && _sessionsLoaded; }
    void releaseWaitingFrames();

    // --- sessions (ChatSessions.cpp) ---
    QCoro::Task<> _ensurePreKeyBundle(QString userId);
    QCoro::Task<> _loadRatchetStates();
    void _saveRatchetStates();
    QCoro::Task<> runRatchetSaves();
    QCoro::Task<> _initiateX3DH(QString chatId, QString recipientUserId);
    QCoro::Task<std::optional<QString>> _handlePreKeyMessage(QString chatId, QString senderKey,
                                                             QString ciphertextHex, QString ephemeralKey);
    QCoro::Task<std::optional<QString>> respondToPreKeyMessage(QString chatId, QString senderKey,
                                                               QString ephemeralKey);

    // --- outgoing (ChatOutgoing.cpp) ---
    void markFailed(const QString &chatId, const QString &messageId);
    void armDeliveryTimer(const QString &chatId, const QString &wireId);
    void deliveryTimerFired(const QString &chatId, const QString &wireId);

    // --- incoming (ChatIncoming.cpp) ---
    QCoro::Task<> _handleIncomingMessage(protocol::Json frame);
    void handleTyping(const protocol::Json &frame);
    void handleReceipt(const protocol::Json &frame);
    QCoro::Task<> handleChatMessage(protocol::Json frame);
    std::optional<QString> _decryptRatchetMessage(const QString &chatId, const QString &ciphertextHex);
    void _sendDeliveryReceipt(const QString &messageId, const QString &senderKey);
    void _sendReadReceipt(const QString &messageId, const QString &senderKey);
    QCoro::Task<> trackRequest(QCoro::Task<> request);
    bool isSettled() const { return !_saveRunning && !_ratchetSaveRunning && _requestsInFlight == 0; }
    void emitIfSettled();

    const CryptoFFI &_crypto;
    SecureStorage &_secure;
    PreferencesStore &_prefs;
    RelayClient _relay;
    ChatState _state;

    // The identity given to setAuth.
    std::optional<QString> _userId;
    std::optional<QString> _x25519PublicKey;
    std::optional<QString> _x25519SecretKey;
    std::optional<QString> _ed25519PublicKey;
    std::optional<QString> _ed25519SecretKey;

    // Sessions, by chat id.
    QHash<QString, QString> _ratchetStates;
    QSet<QString> _ratchetSessions;
    QHash<QString, qint64> _messageNumbers;
    QHash<QString, QString> _pendingEphemeralKeys;
    // One session set-up per chat at a time; "" guards the one-time pre-keys.
    KeyedLock _sessionLocks;

    QHash<QString, QTimer *> _deliveryTimers;
    std::chrono::milliseconds _deliveryTimeout{20000};

    bool _loaded = false;
    // Frames wait for the chat history and for the first load of the
    // sessions, so nothing is decrypted without its session.
    bool _sessionsLoaded = false;
    std::deque<protocol::Json> _framesBeforeLoad;
    // Ids of received messages being handled right now (they wait for a
    // session set-up), so a repeat arriving meanwhile is dropped.
    QSet<QString> _idsInFlight;

    // Saves: one runs at a time; a request while one runs makes one more.
    bool _saveRequested = false;
    bool _saveRunning = false;
    // Delivery receipts (message id, sender key) to send once the messages
    // they name are on disk.
    QList<std::pair<QString, QString>> _receiptsAwaitingSave;
    bool _ratchetSaveRequested = false;
    bool _ratchetSaveRunning = false;
    int _requestsInFlight = 0;
};

} // namespace corvane
