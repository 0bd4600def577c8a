/*
 * Keeps each chat's Double Ratchet session: its state, the number of the last sealed message and
 * the X3DH opening still to be sent. initiate starts a session from the contact's identity and
 * signed pre-key bundle on the relay. encrypt seals with it, and opening then openingSent carry
 * the opening out with the first message. The other side's opening goes through openPreKeyMessage,
 * one at a time, and later messages go through decrypt. Every change goes through noteChanged,
 * which drops the cached snapshot that the history saves and emits changed. restore refills the
 * maps from storage, and clear empties them on logout.
 */
#include "stores/chat/ChatSessions.h"
#include "stores/chat/ChatLog.h"
#include "stores/chat/ErrorText.h"
#include "stores/chat/HexText.h"
#include "stores/chat/SessionErrors.h"
#include "stores/chat/UserId.h"

#include "protocol/Frames.h"

#include "crypto/KeyBinding.h"
#include "logging/StackTrace.h"
#include "storage/SecureStorage.h"

#include "network/RateLimitWait.h"

#include <QPointer>

#include <stdexcept>

namespace corvane {
namespace {

// The one-time pre-keys are shared by every chat: their key in m_locks.
const QString kOneTimePreKeysLock = QString();

} // namespace

ChatSessions::ChatSessions(const CryptoFFI &crypto, SecureStorage &secure, RelayClient &relay, QObject *parent)
    : QObject(parent), m_crypto(crypto), m_secure(secure), m_relay(relay),
      m_preKeys(crypto, secure, relay, m_identity, this), m_locks(this)
{
}

void ChatSessions::setIdentity(std::optional<LocalIdentity> identity)
{
    m_identity = std::move(identity);
}

// --- stored sessions ------------------------------------------------------------

void ChatSessions::restore(const StoredSessions &stored)
{
    // Stored entries are written over what is already kept. A chat absent from `stored` keeps its
    // session. A one-time pre-key is restored only with an opening key, as sessionOf stores it.
    for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
        m_states.insert(it.key(), it->state);
        m_sessions.insert(it.key());
        m_messageNumbers.insert(it.key(), it->number);
        if (!it->openingKey.isEmpty()) {
            m_pendingEphemeralKeys.insert(it.key(), it->openingKey);
            if (it->openingOneTimePreKey) {
                m_pendingOneTimePreKeys.insert(it.key(), *it->openingOneTimePreKey);
            }
        }
    }
    // The snapshot is rebuilt on the next call. changed is not emitted, since the restored
    // sessions are what storage already holds.
    m_snapshot.reset();
    if (!stored.isEmpty()) {
        chatLog(QStringLiteral("Loaded ") + QString::number(stored.size()) + QStringLiteral(" ratchet states"));
    }
    // loaded is emitted once, on the first restore; later restores and clear leave m_loaded set.
    if (!m_loaded) {
        m_loaded = true;
        Q_EMIT loaded();
    }
}

StoredSessions ChatSessions::snapshot() const
{
    // The snapshot is built once and reused until noteChanged, restore or clear resets it, so
    // repeated saves without changes copy nothing.
    if (!m_snapshot) {
        StoredSessions all;
        for (auto it = m_states.cbegin(); it != m_states.cend(); ++it) {
            if (auto session = sessionOf(it.key())) {
                all.insert(it.key(), std::move(*session));
            }
        }
        m_snapshot = std::move(all);
    }
    return *m_snapshot;
}

std::optional<StoredSession> ChatSessions::sessionOf(const QString &chatId) const
{
    const auto state = m_states.constFind(chatId);
    // A chat needs both a state and an entry in m_sessions to count as having a session; any other
    // chat is left out of the snapshot.
    if (state == m_states.cend() || !m_sessions.contains(chatId)) {
        return std::nullopt;
    }
    StoredSession session;
    session.state = *state;
    session.number = m_messageNumbers.value(chatId, 0);
    // The opening key is empty when the opening has gone out, or when the session came from the
    // contact's pre-key message.
    session.openingKey = m_pendingEphemeralKeys.value(chatId);
    if (const auto used = m_pendingOneTimePreKeys.constFind(chatId); used != m_pendingOneTimePreKeys.cend()) {
        session.openingOneTimePreKey = *used;
    }
    return session;
}

void ChatSessions::putBack(const QString &chatId, const std::optional<StoredSession> &before, const QString &after)
{
    // The rollback happens only while the state is still the one this side made. If something else
    // replaced it meanwhile, for example the contact's own pre-key message, that newer session
    // stays.
    if (m_states.value(chatId) != after) {
        return;
    }
    m_states.remove(chatId);
    m_sessions.remove(chatId);
    m_messageNumbers.remove(chatId);
    m_pendingEphemeralKeys.remove(chatId);
    m_pendingOneTimePreKeys.remove(chatId);
    // With no earlier session, the chat is left with none at all, as if initiate had never run.
    if (before) {
        m_states.insert(chatId, before->state);
        m_sessions.insert(chatId);
        m_messageNumbers.insert(chatId, before->number);
        if (!before->openingKey.isEmpty()) {
            m_pendingEphemeralKeys.insert(chatId, before->openingKey);
            if (before->openingOneTimePreKey) {
                m_pendingOneTimePreKeys.insert(chatId, *before->openingOneTimePreKey);
            }
        }
    }
    noteChanged();
}

void ChatSessions::noteChanged()
{
    m_snapshot.reset();
    Q_EMIT changed();
}

// --- a chat's session -------------------------------------------------------------

namespace {

// Looks up through `lookUp` again while the relay refuses for its rate limits
// and its Retry-After still fits in `allowance`; what the last try gave.
template <typename Answer>
QCoro::Task<RelayClient::Fetched<Answer>>
lookUpWithinLimits(std::function<QCoro::Task<RelayClient::Fetched<Answer>>()> lookUp,
                   std::chrono::milliseconds allowance, QString what)
{
    // The rate-limited answer is turned into a 429 RelayError carrying the relay's Retry-After,
    // which is how retryWhileRateLimited knows to wait and try again before the deadline.
    RelayClient::Fetched<Answer> fetched;
    auto trying = retryWhileRateLimited(
        [&]() -> QCoro::Task<> {
            auto looking = lookUp();
            fetched = co_await looking;
            if (fetched.rateLimited) {
                throw RelayError(QStringLiteral("rate limited"), 429, std::nullopt, fetched.rateLimited);
            }
        },
        std::chrono::steady_clock::now() + allowance,
        [&](std::chrono::seconds wait) {
            chatLog(QStringLiteral("The relay is limiting look-ups: ") + what + QStringLiteral(" is fetched again in ") +
                    QString::number(wait.count()) + QStringLiteral(" s"));
        });
    // Only RelayError is swallowed: the caller then sees the last Fetched, with no answer. Any
    // other exception propagates.
    try {
        co_await trying;
    } catch (const RelayError &) {
        // Still limited when the allowance ran out: not fetched.
    }
    co_return fetched;
}

} // namespace

QCoro::Task<> ChatSessions::initiate(QString chatId, QString recipientUserId, std::optional<QString> pinnedKey)
{
    // A session is started only with both identity secrets present; the same check runs again
    // after the look-ups.
    if (!m_identity || !m_identity->ed25519Secret) {
        throw SessionStartFailed(SessionStartError::noIdentity, "Missing identity keys");
    }
    auto fetchingIdentity = lookUpWithinLimits<protocol::IdentityAnswer>(
        [&] { return m_relay.lookUpIdentity(recipientUserId); }, kLookUpAllowance,
        QStringLiteral("the identity of ") + recipientUserId);
    const RelayClient::Fetched<protocol::IdentityAnswer> fetchedIdentity = co_await fetchingIdentity;
    const std::optional<protocol::IdentityAnswer> &identity = fetchedIdentity.answer;
    // Only an explicit not-found means the contact is unknown. A failed or still rate-limited
    // look-up counts as unreachable.
    if (!identity) {
        throw fetchedIdentity.notFound
            ? SessionStartFailed(SessionStartError::contactUnknown, "Recipient identity not found")
            : SessionStartFailed(SessionStartError::relayUnreachable, "Recipient identity could not be fetched");
    }
    const QString identityKey = QString::fromStdString(identity->x25519PublicKey);
    // The relay only names the key; the chat holds the one the user added.
    if (pinnedKey && identityKey != *pinnedKey) {
        throw SessionStartFailed(SessionStartError::contactKeyMismatch,
                                 "Recipient identity does not match the contact's key");
    }

    auto fetchingBundle = lookUpWithinLimits<protocol::PreKeyBundleAnswer>(
        [&] { return m_relay.lookUpPreKeyBundle(recipientUserId); }, kLookUpAllowance,
        QStringLiteral("the pre-key bundle of ") + recipientUserId);
    const RelayClient::Fetched<protocol::PreKeyBundleAnswer> fetched = co_await fetchingBundle;
    // A missing bundle (noPreKeyBundle) is told apart from one that could not be fetched;
    // ChatOutgoing uses that difference to choose the legacy envelope.
    if (fetched.notFound) {
        throw SessionStartFailed(SessionStartError::noPreKeyBundle, "Recipient pre-key bundle not found");
    }
    if (!fetched.answer) {
        throw SessionStartFailed(SessionStartError::bundleUnreachable, "Recipient pre-key bundle could not be fetched");
    }
    const protocol::PreKeyBundleAnswer &bundle = *fetched.answer;
    const QString signedPreKey = QString::fromStdString(bundle.signedPreKey);
    const QString signature = QString::fromStdString(bundle.signedPreKeySig);
    // The signer is the contact's own signing key, bound to the pinned X25519
    // key, never a key that merely travels with the bundle.
    if (!identity->ed25519PublicKey) {
        throw SessionStartFailed(SessionStartError::noSigningKey,
                                 "Recipient has no signing key to check the bundle with");
    }
    const QString signingKey = QString::fromStdString(*identity->ed25519PublicKey);
    // The signing key must be bound to the X25519 key checked above, else a relay could pair a
    // real identity key with a signing key of its own.
    if (!signingKeyBelongsTo(signingKey, identityKey)) {
        throw SessionStartFailed(SessionStartError::signingKeyMismatch,
                                 "Recipient signing key does not belong to the contact's key");
    }
    if (!m_crypto.verify(signedPreKey, signature, signingKey)) {
        throw SessionStartFailed(SessionStartError::badSignature, "Recipient signed pre-key signature is invalid");
    }
    // Only the first listed one-time pre-key is used; with none listed, the agreement runs without
    // one.
    std::optional<QString> oneTimePreKey;
    if (!bundle.oneTimePreKeys.empty()) {
        oneTimePreKey = QString::fromStdString(bundle.oneTimePreKeys.front());
    }
    // The look-ups awaited, so a logout may have cleared the identity; nothing has been changed
    // yet.
    if (!m_identity) {
        // Logged out meanwhile.
        throw SessionStartFailed(SessionStartError::noIdentity, "Missing identity keys");
    }

    const CryptoMap agreed = m_crypto.x3dhInitiate(m_identity->x25519Secret, m_identity->x25519Public, identityKey,
                                                   signedPreKey, oneTimePreKey);
    // An incomplete result throws before any map is touched, so the chat's previous session
    // survives.
    if (!agreed.contains(QStringLiteral("shared_secret")) ||
        !agreed.contains(QStringLiteral("ephemeral_public"))) {
        throw SessionStartFailed(SessionStartError::keyAgreementFailed, "X3DH result incomplete");
    }
    // The session is made as the initiator. Its opening (ephemeral key and the one-time pre-key
    // used) stays pending until openingSent, so each message before then can carry it.
    const QString state = m_crypto.ratchetInit(agreed.value(QStringLiteral("shared_secret")), true);
    m_pendingEphemeralKeys.insert(chatId, agreed.value(QStringLiteral("ephemeral_public")));
    if (oneTimePreKey) {
        m_pendingOneTimePreKeys.insert(chatId, *oneTimePreKey);
    } else {
        // A one-time pre-key left from an earlier initiation is removed, so it cannot be sent with
        // this opening.
        m_pendingOneTimePreKeys.remove(chatId);
    }
    m_states.insert(chatId, state);
    m_sessions.insert(chatId);
    // The counter starts at 0, so the first message encrypt seals gets number 1.
    m_messageNumbers.insert(chatId, 0);
    noteChanged();
    chatLog(QStringLiteral("X3DH initiated for chat ") + chatId + QStringLiteral(": ratchet initialized"));
}

// Each call advances the chat's ratchet state and counts one more message: after initiate, three
// calls give numbers 1, 2 and 3.
ChatSessions::Sealed ChatSessions::encrypt(const QString &chatId, const QString &text)
{
    const CryptoMap encrypted = m_crypto.ratchetEncrypt(m_states.value(chatId), text);
    m_states.insert(chatId, encrypted.value(QStringLiteral("state")));
    const qint64 number = m_messageNumbers.value(chatId, 0) + 1;
    m_messageNumbers.insert(chatId, number);
    noteChanged();
    return Sealed{encrypted.value(QStringLiteral("message")), number};
}

// An empty ephemeral key means no opening is pending: the message goes as a plain ratchet message.
std::optional<ChatSessions::Opening> ChatSessions::opening(const QString &chatId) const
{
    const QString ephemeral = m_pendingEphemeralKeys.value(chatId);
    if (ephemeral.isEmpty()) {
        return std::nullopt;
    }
    Opening opening{ephemeral, std::nullopt};
    if (auto used = m_pendingOneTimePreKeys.constFind(chatId); used != m_pendingOneTimePreKeys.cend()) {
        opening.oneTimePreKey = *used;
    }
    return opening;
}

// Called once the opening has been posted; the next messages go as ratchet messages only.
void ChatSessions::openingSent(const QString &chatId)
{
    m_pendingEphemeralKeys.remove(chatId);
    m_pendingOneTimePreKeys.remove(chatId);
    noteChanged();
}

QCoro::Task<std::optional<QString>> ChatSessions::openPreKeyMessage(QString chatId, QString senderKey,
                                                                    QString ciphertextHex, QString ephemeralKey,
                                                                    std::optional<QString> oneTimePreKey)
{
    // One pre-key message at a time: each may take a one-time pre-key, and
    // the stored list is read and rewritten around the key agreement.
    auto turn = m_locks.lock(kOneTimePreKeysLock);
    // The guard is held for the whole response, so a second pre-key message waits until the first
    // has rewritten the stored one-time key list.
    KeyedLock::Guard oneTimeKeys = co_await turn;
    try {
        auto responding = respondToPreKeyMessage(chatId, senderKey, ciphertextHex, ephemeralKey, oneTimePreKey);
        co_return co_await responding;
    } catch (const std::exception &e) {
        chatLog(QStringLiteral("PreKeyMessage handle failed: ") + errorText(e));
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> ChatSessions::respondToPreKeyMessage(QString chatId, QString senderKey,
                                                                         QString ciphertextHex,
                                                                         QString ephemeralKey,
                                                                         std::optional<QString> oneTimePreKey)
{
    // The signed pre-key secret and the one-time key list are read from storage before the sender
    // is looked up.
    auto readingSigned = m_preKeys.signedPreKeySecret();
    const std::optional<QString> signedPreKeySecret = co_await readingSigned;
    if (!signedPreKeySecret) {
        chatLog(QStringLiteral("PreKeyMessage: no signed pre-key secret stored, cannot X3DH respond"));
        co_return std::nullopt;
    }
    auto readingKeys = m_preKeys.oneTimePreKeys();
    QList<OneTimePreKey> oneTimeKeys = co_await readingKeys;
    auto fetchingSender = m_relay.fetchIdentity(userIdOf(senderKey));
    const std::optional<protocol::IdentityAnswer> identity = co_await fetchingSender;
    if (!identity) {
        chatLog(QStringLiteral("PreKeyMessage: cannot fetch sender identity"));
        co_return std::nullopt;
    }
    const QString senderIdentity = QString::fromStdString(identity->x25519PublicKey);
    // The relay's key for the sender's user id must be the very key the frame claims, or the
    // message is not opened.
    if (senderIdentity != senderKey) {
        chatLog(QStringLiteral("PreKeyMessage: sender identity does not match the sender key"));
        co_return std::nullopt;
    }
    // The awaits above may have spanned a logout; without an identity there is no secret to agree
    // with.
    if (!m_identity) {
        co_return std::nullopt; // logged out meanwhile
    }
    const QString mySecret = m_identity->x25519Secret;

    // The one-time pre-keys to try, by index; -1 is none. A sender that names
    // its key gets exactly that one. One that names none may be of an older
    // version, which used the oldest: every stored key is tried, oldest
    // first, then none.
    QList<qsizetype> candidates;
    // An example: stored keys A, B and C. A sender naming B (in any case) gets candidates [1]. A
    // sender naming none gets [0, 1, 2, -1], where -1 means no one-time key.
    if (oneTimePreKey && !oneTimePreKey->isEmpty()) {
        for (qsizetype i = 0; i < oneTimeKeys.size(); ++i) {
            if (oneTimeKeys[i].publicKey.compare(*oneTimePreKey, Qt::CaseInsensitive) == 0) {
                candidates.append(i);
            }
        }
        // A named key that is not stored, or is already used, opens nothing; the other keys are
        // not tried.
        if (candidates.isEmpty()) {
            chatLog(QStringLiteral("PreKeyMessage: the one-time pre-key ") + oneTimePreKey->left(12) +
                    QStringLiteral("... is not stored (used already)"));
            co_return std::nullopt;
        }
    } else {
        for (qsizetype i = 0; i < oneTimeKeys.size(); ++i) {
            candidates.append(i);
        }
        candidates.append(-1);
    }
    // The ciphertext is decoded once, before any key agreement is tried.
    const std::optional<QString> messageJson = hexToUtf8(ciphertextHex);
    if (!messageJson) {
        chatLog(QStringLiteral("Cannot decode ratchet message: invalid hex/utf8"));
        co_return std::nullopt;
    }
    chatLog(QStringLiteral("PreKeyMessage: X3DH respond — ephemeral=") + ephemeralKey.left(12) +
            QStringLiteral("..."));

    // Each candidate makes a fresh responder session. A throw from the agreement, the ratchet or
    // the JSON only moves on to the next one, and the chat's current session is untouched until
    // one opens the message.
    for (const qsizetype index : candidates) {
        const std::optional<QString> oneTimeSecret =
            index < 0 ? std::nullopt : std::optional<QString>(oneTimeKeys[index].secretKey);
        CryptoMap opened;
        try {
            const QString sharedSecret =
                m_crypto.x3dhRespond(mySecret, *signedPreKeySecret, oneTimeSecret, senderIdentity, ephemeralKey);
            const QString fresh = m_crypto.ratchetInit(sharedSecret, false);
            opened = ratchetOpen(fresh, *messageJson);
        } catch (const std::exception &) {
            continue; // not this key agreement
        }
        // The used one-time key is removed from the stored list, while the lock is still held,
        // before the session is installed.
        if (index >= 0) {
            oneTimeKeys.removeAt(index);
            auto storingRest = m_preKeys.storeOneTimePreKeys(oneTimeKeys);
            co_await storingRest;
            chatLog(QStringLiteral("PreKeyMessage: OTK consumed, ") + QString::number(oneTimeKeys.size()) +
                    QStringLiteral(" remaining"));
            Q_EMIT oneTimePreKeyUsed();
        }
        // Only a session that opened the message replaces the chat's own, and
        // only now, with no wait before the message is filed: a save holds
        // the new session together with the message it opened.
        m_states.insert(chatId, opened.value(QStringLiteral("state")));
        m_sessions.insert(chatId);
        // The responder has sealed nothing yet, so its counter restarts at 0.
        m_messageNumbers.insert(chatId, 0);
        // The contact's session replaces one this side had started.
        m_pendingEphemeralKeys.remove(chatId);
        m_pendingOneTimePreKeys.remove(chatId);
        noteChanged();
        chatLog(QStringLiteral("PreKeyMessage: X3DH complete, ratchet initialized as responder"));
        co_return opened.value(QStringLiteral("plaintext"));
    }
    chatLog(
        QStringLiteral("PreKeyMessage: no key agreement opens the message; the chat's session is unchanged"));
    co_return std::nullopt;
}

// The state is kept only when the message opens; on a failure the session stays as it was. The
// message counter is not touched, since it counts only sealed messages.
std::optional<QString> ChatSessions::decrypt(const QString &chatId, const QString &ciphertextHex)
{
    const std::optional<QString> messageJson = hexToUtf8(ciphertextHex);
    if (!messageJson) {
        chatLog(QStringLiteral("Cannot decode ratchet message: invalid hex/utf8"));
        return std::nullopt;
    }
    try {
        const CryptoMap result = ratchetOpen(m_states.value(chatId), *messageJson);
        m_states.insert(chatId, result.value(QStringLiteral("state")));
        noteChanged();
        return result.value(QStringLiteral("plaintext"));
    } catch (const std::exception &e) {
        chatLog(QStringLiteral("Ratchet decrypt failed: ") + errorText(e));
    }
    return std::nullopt;
}

// A header key names a new ratchet key: the DH step is taken first, then the message is decrypted.
// Without one the state is used as it is. What this throws reaches the callers' catch.
CryptoMap ChatSessions::ratchetOpen(const QString &state, const QString &messageJson) const
{
    const protocol::Json message = protocol::Json::parse(messageJson.toStdString());
    const auto header = message.find("header_key");
    const QString headerKey = header != message.end() && header->is_string()
                                  ? QString::fromStdString(header->get<std::string>())
                                  : QString();
    QString current = state;
    if (!headerKey.isEmpty()) {
        current = m_crypto.ratchetDhStep(current, headerKey);
    }
    return m_crypto.ratchetDecrypt(current, messageJson);
}

// The chat's held frames are kept; only the session and its opening go.
void ChatSessions::forget(const QString &chatId)
{
    m_states.remove(chatId);
    m_sessions.remove(chatId);
    m_messageNumbers.remove(chatId);
    m_pendingEphemeralKeys.remove(chatId);
    m_pendingOneTimePreKeys.remove(chatId);
    noteChanged();
}

// --- frames of another key ----------------------------------------------------------

void ChatSessions::holdFrame(const QString &chatId, const protocol::Json &frame, bool newClaimant)
{
    // The chat's list is created on first use.
    QList<protocol::Json> &held = m_heldFrames[chatId];
    // A new claimant replaces every frame held for the chat.
    if (newClaimant) {
        // Only the latest claimant is kept; an earlier one's frames stay on the relay.
        held.clear();
    }
    // Frames are kept once per frame id; a second copy with an id already held is dropped.
    const std::string id = protocol::MessageFrame::fromJson(frame).id;
    const bool known = std::any_of(held.cbegin(), held.cend(), [&](const protocol::Json &each) {
        return protocol::MessageFrame::fromJson(each).id == id;
    });
    if (!known) {
        held.append(frame);
    }
}

// The held frames are removed as they are returned, so each is handed out once.
QList<protocol::Json> ChatSessions::takeHeldFrames(const QString &chatId)
{
    return m_heldFrames.take(chatId);
}

// Unlike forget, this also drops the identity, every held frame and the cached snapshot. changed
// is not emitted, and m_loaded stays set.
void ChatSessions::clear()
{
    m_identity.reset();
    m_states.clear();
    m_sessions.clear();
    m_messageNumbers.clear();
    m_pendingEphemeralKeys.clear();
    m_pendingOneTimePreKeys.clear();
    m_heldFrames.clear();
    m_snapshot.reset();
}

} // namespace corvane
