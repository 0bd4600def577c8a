#pragma once

#include "crypto/CryptoFFI.h"
#include "network/RelayClient.h"
#include "stores/chat/CoalescedRuns.h"
#include "stores/chat/KeyedLock.h"
#include "stores/chat/LocalIdentity.h"
#include "stores/chat/OneTimePreKeys.h"
#include "stores/chat/PreKeyBundleKeeper.h"
#include "stores/chat/StoredSession.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <chrono>

#include <qcoro/qcorotask.h>

#include <optional>

namespace corvane {

class SecureStorage;

// The keeping of sessions: the user's identity and each chat's Double
// Ratchet session, set up by X3DH from either side (the pre-key bundle it is
// opened with is PreKeyBundleKeeper's). The sessions are stored by the chat
// store's saves, beside the messages they sealed or opened (ChatHistory):
// every change emits changed(), and snapshot() is what a save writes.
//
// A session is made only with the key its chat is pinned to: the contact's
// identity must be that key, and a pre-key message installs a session only
// once it has opened. Frames of another key that claims a chat are held here,
// apart from the chat and its session, until the user decides.
class ChatSessions : public QObject {
    Q_OBJECT

public:
    ChatSessions(const CryptoFFI &crypto, SecureStorage &secure, RelayClient &relay, QObject *parent = nullptr);

    void setIdentity(std::optional<LocalIdentity> identity);
    const std::optional<LocalIdentity> &identity() const { return m_identity; }

    // The pre-key bundle on the relay and the secrets behind it.
    PreKeyBundleKeeper &preKeys() { return m_preKeys; }

    // The sessions as stored; loaded() follows the first call.
    void restore(const StoredSessions &stored);
    bool isLoaded() const { return m_loaded; }
    // Every established session, as a save writes it (the same shared value
    // while nothing changed).
    StoredSessions snapshot() const;
    // The chat's session as it is now, to be put back by putBack() when the
    // step that moved it on could not be stored.
    std::optional<StoredSession> sessionOf(const QString &chatId) const;
    // Puts `before` back, unless the session moved on since `after` (another
    // step built on it).
    void putBack(const QString &chatId, const std::optional<StoredSession> &before, const QString &after);

    // --- a chat's session ---
    bool hasSession(const QString &chatId) const { return m_sessions.contains(chatId); }
    bool canDecrypt(const QString &chatId) const
    {
        return m_states.contains(chatId) && m_sessions.contains(chatId);
    }
    // This side started the session and its pre-key message has not gone out.
    bool isOpening(const QString &chatId) const { return m_pendingEphemeralKeys.contains(chatId); }
    // One set-up of a chat's session at a time.
    auto lock(const QString &chatId) { return m_locks.lock(chatId); }
    bool isLocked(const QString &chatId) const { return m_locks.isHeld(chatId); }

    // X3DH as the initiator, with the contact's bundle: the chat's session,
    // opening until its pre-key message has gone out. Throws
    // SessionStartFailed with the reason it cannot start (the relay has no
    // bundle for the contact, the relay's identity is not `pinnedKey`, the
    // bundle's signature does not hold, the relay cannot be reached, ...).
    QCoro::Task<> initiate(QString chatId, QString recipientUserId, std::optional<QString> pinnedKey);
    // How long one look-up for a session may wait out the relay's rate
    // limits (each wait as long as its Retry-After asks): a limit that passes
    // does not make a contact unreachable.
    static constexpr std::chrono::seconds kLookUpAllowance{60};

    // Encrypts with the chat's session, which moves on (changed()).
    struct Sealed {
        QString messageJson;
        // The message's number in this session, from 1.
        qint64 number = 0;
    };
    Sealed encrypt(const QString &chatId, const QString &text);

    // What the pre-key message of an opening session carries besides its
    // ratchet message; it stays (and is stored) until openingSent(), so a
    // send that fails, or a restart, tries again with the same key agreement.
    struct Opening {
        QString ephemeralKey;
        // The contact's one-time pre-key the key agreement used.
        std::optional<QString> oneTimePreKey;
    };
    std::optional<Opening> opening(const QString &chatId) const;
    void openingSent(const QString &chatId);

    // X3DH as the responder: the text of a contact's pre-key message, its
    // session then the chat's. Nothing when it does not open (the chat's
    // session stays as it was). `oneTimePreKey`: the one the sender names.
    QCoro::Task<std::optional<QString>> openPreKeyMessage(QString chatId, QString senderKey, QString ciphertextHex,
                                                          QString ephemeralKey, std::optional<QString> oneTimePreKey);
    // The text of a ratchet message (hex of its JSON), or nothing.
    std::optional<QString> decrypt(const QString &chatId, const QString &ciphertextHex);

    // Drops the chat's session (its contact's key changed).
    void forget(const QString &chatId);

    // --- frames of another key than the chat's pinned one ---
    // Keeps the frame (once per id); a new claimant's frames replace those
    // of the one before.
    void holdFrame(const QString &chatId, const protocol::Json &frame, bool newClaimant);
    QList<protocol::Json> takeHeldFrames(const QString &chatId);

    // Forgets the identity, every session and every held frame (logout).
    void clear();

Q_SIGNALS:
    void loaded();
    // A session moved on, started or was dropped: it is to be saved.
    void changed();
    // A contact's first message used one of the one-time pre-keys on the
    // relay: fewer are left there.
    void oneTimePreKeyUsed();

private:
    QCoro::Task<std::optional<QString>> respondToPreKeyMessage(QString chatId, QString senderKey,
                                                               QString ciphertextHex, QString ephemeralKey,
                                                               std::optional<QString> oneTimePreKey);
    // Decrypts a ratchet message (JSON text) with `state`: "state" and
    // "plaintext". Throws when the message does not open with it.
    CryptoMap ratchetOpen(const QString &state, const QString &messageJson) const;
    void noteChanged();

    const CryptoFFI &m_crypto;
    SecureStorage &m_secure;
    RelayClient &m_relay;
    std::optional<LocalIdentity> m_identity;
    PreKeyBundleKeeper m_preKeys;

    // By chat id.
    QHash<QString, QString> m_states;
    QSet<QString> m_sessions;
    QHash<QString, qint64> m_messageNumbers;
    QHash<QString, QString> m_pendingEphemeralKeys;
    QHash<QString, QString> m_pendingOneTimePreKeys;
    // One session set-up per chat at a time; "" guards the one-time pre-keys.
    KeyedLock m_locks;
    QHash<QString, QList<protocol::Json>> m_heldFrames;

    bool m_loaded = false;
    // The last snapshot(), until a session changes.
    mutable std::optional<StoredSessions> m_snapshot;
};

} // namespace corvane
