#pragma once

#include "crypto/CryptoFFI.h"
#include "network/RelayClient.h"
#include "stores/chat/ChatState.h"
#include "stores/chat/KeyedLock.h"
#include "stores/chat/history/ChatHistory.h"
#include "stores/chat/OneTimePreKeys.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

class QTimer;

namespace corvane {

// A new message id: 128 random bits as 32 lowercase hex characters.
QString newMessageId();

class CryptoFFI;
class PreferencesStore;
class SecureStorage;

// The chat store: the chat list, every conversation's messages and the relay
// status, and the messaging logic behind them — sessions (X3DH and the Double
// Ratchet), sending, receiving, receipts and typing notices.
//
// Chats and messages live in the chat history (ChatHistory: rows of an SQLite
// file beside the preferences, texts sealed); sessions and pre-key secrets in
// the secure key store. Saves are coalesced: a burst of changes writes what
// changed once, on the history's worker thread, from an immutable snapshot.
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
    // The history on disk; its damage() and damaged() tell what could not be read.
    ChatHistory &history() { return *_history; }

    void setAuth(std::optional<QString> ed25519PublicKey, std::optional<QString> ed25519SecretKey,
                 QString x25519PublicKey, QString x25519SecretKey, QString userId);
    // Registers, binds the identity, connects, prepares the pre-key bundle
    // and loads the sessions. A binding that fails is tried again at the
    // next call.
    QCoro::Task<> connectToRelay(QString userId, QString x25519PublicKey);
    // How the last binding of the identity went (nothing before the first).
    const std::optional<IdentityBinding> &identityBinding() const { return _identityBinding; }
    // Adds a direct chat at the front of the list; gives its id.
    QString addChat(QString name, std::optional<QString> peerPublicKey);
    void deleteChat(QString chatId);
    void markRead(QString chatId);
    // The admin mask the relay gave the new group, or nothing.
    QCoro::Task<std::optional<QString>> createGroup(QString groupId);
    void setActiveConversation(std::optional<QString> chatId);
    void disconnect();
    void markVerified(QString chatId);
    // A chat whose pendingPeerKey is set: another key claims the contact.
    // Accepting pins the chat to the new key (its session is dropped, the
    // held messages are read, the trust is unverified again); rejecting drops
    // the held messages and the notice.
    void acceptPeerKey(QString chatId);
    void rejectPeerKey(QString chatId);

    // The longest message text, in characters (UTF-16 code units). Whatever
    // the characters, every encoding of such a message (a ratchet message or
    // pre-key message, whose ciphertext travels as a list of byte values, or a
    // legacy envelope) stays below the relay's 256 KiB body limit: a unit is
    // at most 3 UTF-8 bytes, each of which takes at most 8 bytes of body.
    static constexpr qsizetype kMaxMessageLength = 10000;

    // Adds the message as "sending", encrypts and posts it. Gives the id the
    // message ends up with (the wire id), or nothing when it was not added
    // (no identity, no such chat, or a text longer than kMaxMessageLength).
    QCoro::Task<std::optional<QString>> sendMessage(QString chatId, QString text);
    void sendTypingIndicator(QString chatId, bool isTyping);
    void markMessageRead(QString chatId, QString messageId, QString senderKey);

    // How long a sent message waits for a receipt before it shows as queued.
    void setDeliveryTimeout(std::chrono::milliseconds timeout) { _deliveryTimeout = timeout; }

    // Completes once every save asked for so far has been written (chats,
    // messages and sessions) and every acknowledgement asked for has been
    // posted or, while the relay does not answer, waits for its next try.
    QCoro::Task<> settle();
    // Acknowledgements (of received messages, read messages and stored
    // receipts) the relay has not taken yet; they are retried with a growing
    // pause and at every reconnect.
    qsizetype pendingAcknowledgements() const { return _acks.size(); }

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
    // The bundle is uploaded again when the relay has none, and with new
    // one-time pre-keys when fewer than 5 are left there.
    QCoro::Task<> refreshPreKeyBundle(QString userId, QString signedPreKeySecret);
    QCoro::Task<> _loadRatchetStates();
    void _saveRatchetStates();
    QCoro::Task<> runRatchetSaves();
    QCoro::Task<> _initiateX3DH(QString chatId, QString recipientUserId);
    // `oneTimePreKey`: the one the sender names, when it names one.
    QCoro::Task<std::optional<QString>> _handlePreKeyMessage(QString chatId, QString senderKey,
                                                             QString ciphertextHex, QString ephemeralKey,
                                                             std::optional<QString> oneTimePreKey);
    QCoro::Task<std::optional<QString>> respondToPreKeyMessage(QString chatId, QString senderKey,
                                                               QString ciphertextHex, QString ephemeralKey,
                                                               std::optional<QString> oneTimePreKey);
    QCoro::Task<QList<OneTimePreKey>> readOneTimePreKeys();

    // --- outgoing (ChatOutgoing.cpp) ---
    void markFailed(const QString &chatId, const QString &messageId);
    void armDeliveryTimer(const QString &chatId, const QString &wireId);
    void deliveryTimerFired(const QString &chatId, const QString &wireId);

    // --- incoming (ChatIncoming.cpp) ---
    QCoro::Task<> _handleIncomingMessage(protocol::Json frame);
    void handleTyping(const protocol::Json &frame);
    void handleReceipt(const protocol::Json &frame);
    QCoro::Task<> handleChatMessage(protocol::Json frame);
    // A message with this id from this sender is already stored.
    bool alreadyReceived(const QString &senderKey, const QString &id) const;
    // True when the chat of the frame's sender id is pinned to another key:
    // the frame is then held apart and the chat shows the key change.
    bool holdIfForeignKey(const QString &senderId, const QString &senderKey, const protocol::Json &frame);
    std::optional<QString> _decryptRatchetMessage(const QString &chatId, const QString &ciphertextHex);
    // Decrypts a ratchet message (JSON text) with `state`: "state" and
    // "plaintext". Throws when the message does not open with it.
    CryptoMap ratchetOpen(const QString &state, const QString &messageJson) const;
    void _sendDeliveryReceipt(const QString &messageId, const QString &senderKey);
    void _sendReadReceipt(const QString &messageId, const QString &senderKey);

    // --- acknowledgements (ChatAcknowledgements.cpp) ---
    struct PendingAck {
        enum class Kind { delivered, read, receipt } kind;
        QString messageId;
        // delivered, read: the user id of the message's sender.
        QString senderUserId;
    };
    void queueAck(PendingAck ack);
    QCoro::Task<> runAcks();
    void retryAcksSoon();
    bool isSettled() const { return !_saveRunning && !_ratchetSaveRunning && !_ackRunning; }
    void emitIfSettled();

    const CryptoFFI &_crypto;
    SecureStorage &_secure;
    PreferencesStore &_prefs;
    RelayClient _relay;
    ChatState _state;
    std::unique_ptr<ChatHistory> _history;
    std::optional<IdentityBinding> _identityBinding;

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
    // The contact's one-time pre-key a pending session used, named in its
    // pre-key message.
    QHash<QString, QString> _pendingOneTimePreKeys;
    // One session set-up per chat at a time; "" guards the one-time pre-keys.
    KeyedLock _sessionLocks;

    // Frames from a key other than the one a chat is pinned to, by chat id,
    // until the user decides. Not acknowledged: the relay keeps them too.
    QHash<QString, QList<protocol::Json>> _heldFrames;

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
    // Receipts (message ids) applied to the messages, acknowledged to the
    // relay once that change is on disk.
    QStringList _receiptAcksAwaitingSave;
    QList<PendingAck> _acks;
    bool _ackRunning = false;
    QTimer *_ackRetryTimer = nullptr;
    std::chrono::milliseconds _ackBackoff{250};
    bool _ratchetSaveRequested = false;
    bool _ratchetSaveRunning = false;
};

} // namespace corvane
