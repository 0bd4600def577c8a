#include "stores/chat/ChatSessions.h"
#include "stores/chat/ChatLog.h"
#include "stores/chat/ErrorText.h"
#include "stores/chat/HexText.h"
#include "stores/chat/SessionErrors.h"
#include "stores/chat/UserId.h"

#include "crypto/KeyBinding.h"
#include "logging/StackTrace.h"
#include "storage/SecureStorage.h"

#include <QPointer>

#include <stdexcept>

namespace corvane {
namespace {

const QString kSignedPreKeySecret = QStringLiteral("signed_pre_key_secret");
const QString kOneTimePreKeySecrets = QStringLiteral("one_time_pre_key_secrets");
// The one-time pre-keys are shared by every chat: their key in m_locks.
const QString kOneTimePreKeysLock = QString();
constexpr int kOneTimePreKeyCount = 10;
// Fewer than this many on the relay: a new set is uploaded.
constexpr qint64 kLowOneTimePreKeys = 5;
// Secrets of keys handed out but never used are kept this long (by count).
constexpr qsizetype kMaxStoredOneTimePreKeys = 100;
// X25519's base point: a secret's public key is its shared secret with it.
const QString kBasePoint = QStringLiteral("09") + QString(62, QLatin1Char('0'));

QString requireText(const protocol::Json &object, const char *key, const char *whenMissing)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        throw std::runtime_error(whenMissing);
    }
    return QString::fromStdString(it->get<std::string>());
}

QString textOf(const protocol::Json &frame, const char *key)
{
    const auto it = frame.find(key);
    return it != frame.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

} // namespace

ChatSessions::ChatSessions(const CryptoFFI &crypto, SecureStorage &secure, RelayClient &relay, QObject *parent)
    : QObject(parent), m_crypto(crypto), m_secure(secure), m_relay(relay), m_locks(this)
{
}

void ChatSessions::setIdentity(std::optional<LocalIdentity> identity)
{
    m_identity = std::move(identity);
}

// --- the pre-key bundle -------------------------------------------------------

QCoro::Task<bool> ChatSessions::ensurePreKeyBundle(QString userId)
{
    if (!m_identity || !m_identity->ed25519Secret || !m_identity->ed25519Public) {
        chatLog(QStringLiteral("No Ed25519 identity, skipping pre-key bundle"));
        co_return false;
    }
    const QString signingSecret = *m_identity->ed25519Secret;
    const QString signingPublic = *m_identity->ed25519Public;
    // Going online may be cut short by closing the store.
    const QPointer<ChatSessions> alive(this);
    auto existing = m_secure.read(kSignedPreKeySecret);
    const std::optional<QString> signedSecret = co_await existing;
    if (!alive) {
        co_return false;
    }
    if (signedSecret) {
        chatLog(QStringLiteral("Pre-key bundle already exists, skipping generation"));
        try {
            auto checking = refreshPreKeyBundle(userId, *signedSecret);
            co_return co_await checking;
        } catch (const std::exception &e) {
            chatLog(QStringLiteral("Pre-key bundle refresh failed: ") + errorText(e));
        }
        co_return false;
    }
    try {
        chatLog(QStringLiteral("Generating pre-key bundle..."));
        const CryptoMap signedPreKey = m_crypto.generateKeypair();
        const QString signedPublic = signedPreKey.value(QStringLiteral("public_key"));
        const QString signature = m_crypto.sign(signedPublic, signingSecret);

        QList<OneTimePreKey> oneTimeKeys;
        QStringList oneTimePublics;
        for (int i = 0; i < kOneTimePreKeyCount; ++i) {
            const CryptoMap pair = m_crypto.generateKeypair();
            oneTimeKeys.append(
                {pair.value(QStringLiteral("public_key")), pair.value(QStringLiteral("secret_key"))});
            oneTimePublics.append(pair.value(QStringLiteral("public_key")));
        }

        auto storingSigned = m_secure.write(kSignedPreKeySecret, signedPreKey.value(QStringLiteral("secret_key")));
        co_await storingSigned;
        if (!alive) {
            co_return false;
        }
        auto storingOneTime = m_secure.write(kOneTimePreKeySecrets, encodeOneTimePreKeys(oneTimeKeys));
        co_await storingOneTime;
        if (!alive) {
            co_return false;
        }
        chatLog(QStringLiteral("Pre-key secrets stored"));

        auto uploading = m_relay.uploadPreKeyBundle(userId, signingPublic, signedPublic, signature, oneTimePublics);
        co_await uploading;
        chatLog(QStringLiteral("Pre-key bundle uploaded"));
    } catch (const std::exception &e) {
        chatLog(QStringLiteral("Pre-key bundle generation failed: ") + errorText(e));
        chatLog(QStringLiteral("Pre-key stack: ") + stackTrace());
    }
    // Uploaded (or not): the next start looks again.
    co_return false;
}

QCoro::Task<bool> ChatSessions::refreshPreKeyBundle(QString userId, QString signedPreKeySecret)
{
    const QPointer<ChatSessions> alive(this);
    auto asking = m_relay.fetchPreKeyStatus(userId);
    const std::optional<protocol::Json> status = co_await asking;
    if (!alive || !status) {
        co_return false; // a relay that cannot say: nothing to go by
    }
    const auto has = status->find("has_bundle");
    const auto left = status->find("one_time_pre_keys_left");
    const bool hasBundle = has != status->end() && has->is_boolean() && has->get<bool>();
    const qint64 keysLeft = left != status->end() && left->is_number_integer() ? left->get<qint64>() : 0;
    if (hasBundle && keysLeft >= kLowOneTimePreKeys) {
        co_return true;
    }
    if (!m_identity || !m_identity->ed25519Secret || !m_identity->ed25519Public) {
        co_return false; // logged out meanwhile
    }
    const QString signingSecret = *m_identity->ed25519Secret;
    const QString signingPublic = *m_identity->ed25519Public;
    // New one-time pre-keys join the stored ones: keys handed out before may
    // still come back in a contact's first message.
    auto reading = readOneTimePreKeys();
    QList<OneTimePreKey> stored = co_await reading;
    if (!alive) {
        co_return false;
    }
    QStringList fresh;
    for (int i = 0; i < kOneTimePreKeyCount; ++i) {
        const CryptoMap pair = m_crypto.generateKeypair();
        stored.append({pair.value(QStringLiteral("public_key")), pair.value(QStringLiteral("secret_key"))});
        fresh.append(pair.value(QStringLiteral("public_key")));
    }
    if (stored.size() > kMaxStoredOneTimePreKeys) {
        stored.remove(0, stored.size() - kMaxStoredOneTimePreKeys);
    }
    auto storing = m_secure.write(kOneTimePreKeySecrets, encodeOneTimePreKeys(stored));
    co_await storing;
    if (!alive) {
        co_return false;
    }
    const QString signedPublic = m_crypto.sharedSecret(signedPreKeySecret, kBasePoint);
    const QString signature = m_crypto.sign(signedPublic, signingSecret);
    auto uploading = m_relay.uploadPreKeyBundle(userId, signingPublic, signedPublic, signature, fresh);
    co_await uploading;
    chatLog(hasBundle ? QStringLiteral("Pre-key bundle replenished: ") + QString::number(keysLeft) +
                            QStringLiteral(" one-time pre-keys were left")
                      : QStringLiteral("Pre-key bundle was not on the relay: uploaded again"));
    co_return false;
}

QCoro::Task<QList<OneTimePreKey>> ChatSessions::readOneTimePreKeys()
{
    auto reading = m_secure.read(kOneTimePreKeySecrets);
    const std::optional<QString> stored = co_await reading;
    if (!stored) {
        co_return QList<OneTimePreKey>{};
    }
    co_return decodeOneTimePreKeys(
        *stored, [this](const QString &secret) { return m_crypto.sharedSecret(secret, kBasePoint); });
}

// --- stored sessions ------------------------------------------------------------

void ChatSessions::restore(const StoredSessions &stored)
{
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
    m_snapshot.reset();
    if (!stored.isEmpty()) {
        chatLog(QStringLiteral("Loaded ") + QString::number(stored.size()) + QStringLiteral(" ratchet states"));
    }
    if (!m_loaded) {
        m_loaded = true;
        Q_EMIT loaded();
    }
}

StoredSessions ChatSessions::snapshot() const
{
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
    if (state == m_states.cend() || !m_sessions.contains(chatId)) {
        return std::nullopt;
    }
    StoredSession session;
    session.state = *state;
    session.number = m_messageNumbers.value(chatId, 0);
    session.openingKey = m_pendingEphemeralKeys.value(chatId);
    if (const auto used = m_pendingOneTimePreKeys.constFind(chatId); used != m_pendingOneTimePreKeys.cend()) {
        session.openingOneTimePreKey = *used;
    }
    return session;
}

void ChatSessions::putBack(const QString &chatId, const std::optional<StoredSession> &before, const QString &after)
{
    if (m_states.value(chatId) != after) {
        return;
    }
    m_states.remove(chatId);
    m_sessions.remove(chatId);
    m_messageNumbers.remove(chatId);
    m_pendingEphemeralKeys.remove(chatId);
    m_pendingOneTimePreKeys.remove(chatId);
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

QCoro::Task<> ChatSessions::initiate(QString chatId, QString recipientUserId, std::optional<QString> pinnedKey)
{
    if (!m_identity || !m_identity->ed25519Secret) {
        throw std::runtime_error("Missing identity keys");
    }
    auto fetchingIdentity = m_relay.fetchIdentity(recipientUserId);
    const std::optional<protocol::Json> identity = co_await fetchingIdentity;
    if (!identity) {
        throw std::runtime_error("Recipient identity not found");
    }
    const QString identityKey =
        requireText(*identity, "x25519_public_key", "Recipient X25519 identity missing");
    // The relay only names the key; the chat holds the one the user added.
    if (pinnedKey && identityKey != *pinnedKey) {
        throw std::runtime_error("Recipient identity does not match the contact's key");
    }

    auto fetchingBundle = m_relay.lookUpPreKeyBundle(recipientUserId);
    const RelayClient::Fetched fetched = co_await fetchingBundle;
    if (fetched.notFound) {
        throw NoPreKeyBundle("Recipient pre-key bundle not found");
    }
    if (!fetched.answer) {
        throw std::runtime_error("Recipient pre-key bundle could not be fetched");
    }
    const protocol::Json &bundle = *fetched.answer;
    const QString signedPreKey = requireText(bundle, "signed_pre_key", "Recipient signed pre-key missing");
    const QString signature =
        requireText(bundle, "signed_pre_key_sig", "Recipient signed pre-key signature missing");
    // The signer is the contact's own signing key, bound to the pinned X25519
    // key, never a key that merely travels with the bundle.
    const QString signingKey =
        requireText(*identity, "ed25519_public_key", "Recipient has no signing key to check the bundle with");
    if (!signingKeyBelongsTo(signingKey, identityKey)) {
        throw std::runtime_error("Recipient signing key does not belong to the contact's key");
    }
    if (!m_crypto.verify(signedPreKey, signature, signingKey)) {
        throw std::runtime_error("Recipient signed pre-key signature is invalid");
    }
    std::optional<QString> oneTimePreKey;
    const auto oneTime = bundle.find("one_time_pre_keys");
    if (oneTime != bundle.end() && oneTime->is_array() && !oneTime->empty() && oneTime->front().is_string()) {
        oneTimePreKey = QString::fromStdString(oneTime->front().get<std::string>());
    }
    if (!m_identity) {
        throw std::runtime_error("Missing identity keys"); // logged out meanwhile
    }

    const CryptoMap agreed = m_crypto.x3dhInitiate(m_identity->x25519Secret, m_identity->x25519Public, identityKey,
                                                   signedPreKey, oneTimePreKey);
    if (!agreed.contains(QStringLiteral("shared_secret")) ||
        !agreed.contains(QStringLiteral("ephemeral_public"))) {
        throw std::runtime_error("X3DH result incomplete");
    }
    const QString state = m_crypto.ratchetInit(agreed.value(QStringLiteral("shared_secret")), true);
    m_pendingEphemeralKeys.insert(chatId, agreed.value(QStringLiteral("ephemeral_public")));
    if (oneTimePreKey) {
        m_pendingOneTimePreKeys.insert(chatId, *oneTimePreKey);
    } else {
        m_pendingOneTimePreKeys.remove(chatId);
    }
    m_states.insert(chatId, state);
    m_sessions.insert(chatId);
    m_messageNumbers.insert(chatId, 0);
    noteChanged();
    chatLog(QStringLiteral("X3DH initiated for chat ") + chatId + QStringLiteral(": ratchet initialized"));
}

ChatSessions::Sealed ChatSessions::encrypt(const QString &chatId, const QString &text)
{
    const CryptoMap encrypted = m_crypto.ratchetEncrypt(m_states.value(chatId), text);
    m_states.insert(chatId, encrypted.value(QStringLiteral("state")));
    const qint64 number = m_messageNumbers.value(chatId, 0) + 1;
    m_messageNumbers.insert(chatId, number);
    noteChanged();
    return Sealed{encrypted.value(QStringLiteral("message")), number};
}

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
    auto readingSigned = m_secure.read(kSignedPreKeySecret);
    const std::optional<QString> signedPreKeySecret = co_await readingSigned;
    if (!signedPreKeySecret) {
        chatLog(QStringLiteral("PreKeyMessage: no signed pre-key secret stored, cannot X3DH respond"));
        co_return std::nullopt;
    }
    auto readingKeys = readOneTimePreKeys();
    QList<OneTimePreKey> oneTimeKeys = co_await readingKeys;
    auto fetchingSender = m_relay.fetchIdentity(userIdOf(senderKey));
    const std::optional<protocol::Json> identity = co_await fetchingSender;
    if (!identity) {
        chatLog(QStringLiteral("PreKeyMessage: cannot fetch sender identity"));
        co_return std::nullopt;
    }
    const auto identityKey = identity->find("x25519_public_key");
    if (identityKey == identity->end() || !identityKey->is_string()) {
        chatLog(QStringLiteral("PreKeyMessage: sender has no X25519 identity"));
        co_return std::nullopt;
    }
    const QString senderIdentity = QString::fromStdString(identityKey->get<std::string>());
    if (senderIdentity != senderKey) {
        chatLog(QStringLiteral("PreKeyMessage: sender identity does not match the sender key"));
        co_return std::nullopt;
    }
    if (!m_identity) {
        co_return std::nullopt; // logged out meanwhile
    }
    const QString mySecret = m_identity->x25519Secret;

    // The one-time pre-keys to try, by index; -1 is none. A sender that names
    // its key gets exactly that one. One that names none may be of an older
    // version, which used the oldest: every stored key is tried, oldest
    // first, then none.
    QList<qsizetype> candidates;
    if (oneTimePreKey && !oneTimePreKey->isEmpty()) {
        for (qsizetype i = 0; i < oneTimeKeys.size(); ++i) {
            if (oneTimeKeys[i].publicKey.compare(*oneTimePreKey, Qt::CaseInsensitive) == 0) {
                candidates.append(i);
            }
        }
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
    const std::optional<QString> messageJson = hexToUtf8(ciphertextHex);
    if (!messageJson) {
        chatLog(QStringLiteral("Cannot decode ratchet message: invalid hex/utf8"));
        co_return std::nullopt;
    }
    chatLog(QStringLiteral("PreKeyMessage: X3DH respond — ephemeral=") + ephemeralKey.left(12) +
            QStringLiteral("..."));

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
        if (index >= 0) {
            oneTimeKeys.removeAt(index);
            auto storingRest = m_secure.write(kOneTimePreKeySecrets, encodeOneTimePreKeys(oneTimeKeys));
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
    QList<protocol::Json> &held = m_heldFrames[chatId];
    if (newClaimant) {
        // Only the latest claimant is kept; an earlier one's frames stay on the relay.
        held.clear();
    }
    const QString id = textOf(frame, "id");
    const bool known = std::any_of(held.cbegin(), held.cend(),
                                   [&](const protocol::Json &each) { return textOf(each, "id") == id; });
    if (!known) {
        held.append(frame);
    }
}

QList<protocol::Json> ChatSessions::takeHeldFrames(const QString &chatId)
{
    return m_heldFrames.take(chatId);
}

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
