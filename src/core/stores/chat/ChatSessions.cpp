#include "stores/chat/ChatNotifier.h"
#include "stores/chat/UserId.h"
#include "stores/chat/ErrorText.h"
#include "stores/chat/HexText.h"
#include "stores/chat/OneTimePreKeys.h"
#include "stores/chat/SessionErrors.h"

#include "crypto/CryptoFFI.h"
#include "crypto/KeyBinding.h"
#include "logging/StackTrace.h"
#include "storage/PreferencesStore.h"
#include "storage/SecureStorage.h"
#include "stores/PreferenceMigration.h"

#include <stdexcept>

namespace corvane {
namespace {

const QString kSignedPreKeySecret = QStringLiteral("signed_pre_key_secret");
const QString kOneTimePreKeySecrets = QStringLiteral("one_time_pre_key_secrets");
const QString kRatchetStates = QStringLiteral("cv_ratchet_states_1");
const QString kRatchetNumbers = QStringLiteral("cv_ratchet_numbers_1");
const QString kOlderRatchetStates = QStringLiteral("cv_ratchet_states");
const QString kOlderRatchetNumbers = QStringLiteral("cv_ratchet_numbers");
// The one-time pre-keys are shared by every chat: their key in _sessionLocks.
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

} // namespace

QCoro::Task<> ChatNotifier::_ensurePreKeyBundle(QString userId)
{
    if (!_ed25519SecretKey || !_ed25519PublicKey) {
        _log(QStringLiteral("No Ed25519 identity, skipping pre-key bundle"));
        co_return;
    }
    auto existing = _secure.read(kSignedPreKeySecret);
    if (const std::optional<QString> signedSecret = co_await existing) {
        _log(QStringLiteral("Pre-key bundle already exists, skipping generation"));
        try {
            auto checking = refreshPreKeyBundle(userId, *signedSecret);
            co_await checking;
        } catch (const std::exception &e) {
            _log(QStringLiteral("Pre-key bundle refresh failed: ") + errorText(e));
        }
        co_return;
    }
    try {
        _log(QStringLiteral("Generating pre-key bundle..."));
        const CryptoMap signedPreKey = _crypto.generateKeypair();
        const QString signedPublic = signedPreKey.value(QStringLiteral("public_key"));
        const QString signature = _crypto.sign(signedPublic, *_ed25519SecretKey);

        QList<OneTimePreKey> oneTimeKeys;
        QStringList oneTimePublics;
        for (int i = 0; i < kOneTimePreKeyCount; ++i) {
            const CryptoMap pair = _crypto.generateKeypair();
            oneTimeKeys.append(
                {pair.value(QStringLiteral("public_key")), pair.value(QStringLiteral("secret_key"))});
            oneTimePublics.append(pair.value(QStringLiteral("public_key")));
        }

        auto storingSigned = _secure.write(kSignedPreKeySecret, signedPreKey.value(QStringLiteral("secret_key")));
        co_await storingSigned;
        auto storingOneTime = _secure.write(kOneTimePreKeySecrets, encodeOneTimePreKeys(oneTimeKeys));
        co_await storingOneTime;
        _log(QStringLiteral("Pre-key secrets stored"));

        auto uploading = _relay.uploadPreKeyBundle(userId, *_ed25519PublicKey, signedPublic, signature, oneTimePublics);
        co_await uploading;
        _log(QStringLiteral("Pre-key bundle uploaded"));
    } catch (const std::exception &e) {
        _log(QStringLiteral("Pre-key bundle generation failed: ") + errorText(e));
        _log(QStringLiteral("Pre-key stack: ") + stackTrace());
    }
}

QCoro::Task<> ChatNotifier::refreshPreKeyBundle(QString userId, QString signedPreKeySecret)
{
    auto asking = _relay.fetchPreKeyStatus(userId);
    const std::optional<protocol::Json> status = co_await asking;
    if (!status) {
        co_return; // a relay that cannot say: nothing to go by
    }
    const auto has = status->find("has_bundle");
    const auto left = status->find("one_time_pre_keys_left");
    const bool hasBundle = has != status->end() && has->is_boolean() && has->get<bool>();
    const qint64 keysLeft = left != status->end() && left->is_number_integer() ? left->get<qint64>() : 0;
    if (hasBundle && keysLeft >= kLowOneTimePreKeys) {
        co_return;
    }
    // New one-time pre-keys join the stored ones: keys handed out before may
    // still come back in a contact's first message.
    auto reading = readOneTimePreKeys();
    QList<OneTimePreKey> stored = co_await reading;
    QStringList fresh;
    for (int i = 0; i < kOneTimePreKeyCount; ++i) {
        const CryptoMap pair = _crypto.generateKeypair();
        stored.append({pair.value(QStringLiteral("public_key")), pair.value(QStringLiteral("secret_key"))});
        fresh.append(pair.value(QStringLiteral("public_key")));
    }
    if (stored.size() > kMaxStoredOneTimePreKeys) {
        stored.remove(0, stored.size() - kMaxStoredOneTimePreKeys);
    }
    auto storing = _secure.write(kOneTimePreKeySecrets, encodeOneTimePreKeys(stored));
    co_await storing;
    const QString signedPublic = _crypto.sharedSecret(signedPreKeySecret, kBasePoint);
    const QString signature = _crypto.sign(signedPublic, *_ed25519SecretKey);
    auto uploading = _relay.uploadPreKeyBundle(userId, *_ed25519PublicKey, signedPublic, signature, fresh);
    co_await uploading;
    _log(hasBundle ? QStringLiteral("Pre-key bundle replenished: ") + QString::number(keysLeft) +
                         QStringLiteral(" one-time pre-keys were left")
                   : QStringLiteral("Pre-key bundle was not on the relay: uploaded again"));
}

namespace {

// The value of `key` in the secure key store; on a first start after an
// upgrade it is moved there from the preferences store (the newer preference
// key first, then the older one). The preference copies are removed only once
// the secure copy reads back.
QCoro::Task<std::optional<QString>> takeOverSecret(SecureStorage &secure, PreferencesStore &prefs, QString key,
                                                   QString olderKey)
{
    auto reading = secure.read(key);
    if (auto stored = co_await reading) {
        co_return stored;
    }
    std::optional<QString> legacy = readText(prefs, key);
    if (!legacy) {
        legacy = readText(prefs, olderKey);
    }
    if (!legacy) {
        co_return std::nullopt;
    }
    auto moving = secure.write(key, *legacy);
    co_await moving;
    auto readingBack = secure.read(key);
    if (co_await readingBack != legacy) {
        throw std::runtime_error("the sessions could not be moved into the secure key store");
    }
    prefs.remove(key);
    prefs.remove(olderKey);
    prefs.flush();
    co_return legacy;
}

} // namespace

QCoro::Task<> ChatNotifier::_loadRatchetStates()
{
    try {
        auto takingStates = takeOverSecret(_secure, _prefs, kRatchetStates, kOlderRatchetStates);
        const std::optional<QString> statesText = co_await takingStates;
        if (statesText) {
            const protocol::Json states = protocol::Json::parse(statesText->toStdString());
            if (!states.is_object()) {
                throw std::runtime_error("stored ratchet states are not a JSON object");
            }
            for (const auto &[chatId, state] : states.items()) {
                if (!state.is_string()) {
                    throw std::runtime_error("a stored ratchet state is not text");
                }
                const QString id = QString::fromStdString(chatId);
                _ratchetStates.insert(id, QString::fromStdString(state.get<std::string>()));
                _ratchetSessions.insert(id);
            }
            _log(QStringLiteral("Loaded ") + QString::number(states.size()) + QStringLiteral(" ratchet states"));
        }
        auto takingNumbers = takeOverSecret(_secure, _prefs, kRatchetNumbers, kOlderRatchetNumbers);
        const std::optional<QString> numbersText = co_await takingNumbers;
        if (numbersText) {
            const protocol::Json numbers = protocol::Json::parse(numbersText->toStdString());
            if (!numbers.is_object()) {
                throw std::runtime_error("stored message numbers are not a JSON object");
            }
            for (const auto &[chatId, number] : numbers.items()) {
                if (!number.is_number_integer()) {
                    throw std::runtime_error("a stored message number is not an integer");
                }
                _messageNumbers.insert(QString::fromStdString(chatId), number.get<qint64>());
            }
        }
    } catch (const std::exception &e) {
        _log(QStringLiteral("Load ratchet states failed: ") + errorText(e));
    }
    if (!_sessionsLoaded) {
        _sessionsLoaded = true;
        releaseWaitingFrames();
    }
}

void ChatNotifier::_saveRatchetStates()
{
    _ratchetSaveRequested = true;
    if (!_ratchetSaveRunning) {
        runRatchetSaves();
    }
}

QCoro::Task<> ChatNotifier::runRatchetSaves()
{
    _ratchetSaveRunning = true;
    // A burst of messages rewrites the store once with the newest sessions.
    while (_ratchetSaveRequested) {
        _ratchetSaveRequested = false;
        try {
            protocol::Json states = protocol::Json::object();
            for (auto it = _ratchetStates.cbegin(); it != _ratchetStates.cend(); ++it) {
                states[it.key().toStdString()] = it.value().toStdString();
            }
            protocol::Json numbers = protocol::Json::object();
            for (auto it = _messageNumbers.cbegin(); it != _messageNumbers.cend(); ++it) {
                numbers[it.key().toStdString()] = it.value();
            }
            auto writingStates = _secure.write(kRatchetStates, QString::fromStdString(states.dump()));
            co_await writingStates;
            auto writingNumbers = _secure.write(kRatchetNumbers, QString::fromStdString(numbers.dump()));
            co_await writingNumbers;
        } catch (const std::exception &e) {
            _log(QStringLiteral("Save ratchet states failed: ") + errorText(e));
        }
    }
    _ratchetSaveRunning = false;
    emitIfSettled();
}

QCoro::Task<> ChatNotifier::_initiateX3DH(QString chatId, QString recipientUserId)
{
    if (!_x25519SecretKey || !_ed25519SecretKey) {
        throw std::runtime_error("Missing identity keys");
    }
    auto fetchingIdentity = _relay.fetchIdentity(recipientUserId);
    const std::optional<protocol::Json> identity = co_await fetchingIdentity;
    if (!identity) {
        throw std::runtime_error("Recipient identity not found");
    }
    const QString identityKey =
        requireText(*identity, "x25519_public_key", "Recipient X25519 identity missing");
    // The relay only names the key; the chat holds the one the user added.
    const Chat *chat = _state.findChat(chatId);
    if (chat && chat->peerPublicKey() && identityKey != *chat->peerPublicKey()) {
        throw std::runtime_error("Recipient identity does not match the contact's key");
    }

    auto fetchingBundle = _relay.lookUpPreKeyBundle(recipientUserId);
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
    if (!_crypto.verify(signedPreKey, signature, signingKey)) {
        throw std::runtime_error("Recipient signed pre-key signature is invalid");
    }
    std::optional<QString> oneTimePreKey;
    const auto oneTime = bundle.find("one_time_pre_keys");
    if (oneTime != bundle.end() && oneTime->is_array() && !oneTime->empty() && oneTime->front().is_string()) {
        oneTimePreKey = QString::fromStdString(oneTime->front().get<std::string>());
    }

    const CryptoMap agreed =
        _crypto.x3dhInitiate(*_x25519SecretKey, *_x25519PublicKey, identityKey, signedPreKey, oneTimePreKey);
    if (!agreed.contains(QStringLiteral("shared_secret")) ||
        !agreed.contains(QStringLiteral("ephemeral_public"))) {
        throw std::runtime_error("X3DH result incomplete");
    }
    const QString state = _crypto.ratchetInit(agreed.value(QStringLiteral("shared_secret")), true);
    _pendingEphemeralKeys.insert(chatId, agreed.value(QStringLiteral("ephemeral_public")));
    if (oneTimePreKey) {
        _pendingOneTimePreKeys.insert(chatId, *oneTimePreKey);
    } else {
        _pendingOneTimePreKeys.remove(chatId);
    }
    _ratchetStates.insert(chatId, state);
    _ratchetSessions.insert(chatId);
    _messageNumbers.insert(chatId, 0);
    _saveRatchetStates();
    _log(QStringLiteral("X3DH initiated for chat ") + chatId + QStringLiteral(": ratchet initialized"));
}

QCoro::Task<std::optional<QString>> ChatNotifier::_handlePreKeyMessage(QString chatId, QString senderKey,
                                                                       QString ciphertextHex,
                                                                       QString ephemeralKey,
                                                                       std::optional<QString> oneTimePreKey)
{
    // One pre-key message at a time: each may take a one-time pre-key, and
    // the stored list is read and rewritten around the key agreement.
    auto turn = _sessionLocks.lock(kOneTimePreKeysLock);
    KeyedLock::Guard oneTimeKeys = co_await turn;
    try {
        auto responding =
            respondToPreKeyMessage(chatId, senderKey, ciphertextHex, ephemeralKey, oneTimePreKey);
        co_return co_await responding;
    } catch (const std::exception &e) {
        _log(QStringLiteral("PreKeyMessage handle failed: ") + errorText(e));
    }
    co_return std::nullopt;
}

QCoro::Task<QList<OneTimePreKey>> ChatNotifier::readOneTimePreKeys()
{
    auto reading = _secure.read(kOneTimePreKeySecrets);
    const std::optional<QString> stored = co_await reading;
    if (!stored) {
        co_return QList<OneTimePreKey>{};
    }
    co_return decodeOneTimePreKeys(
        *stored, [this](const QString &secret) { return _crypto.sharedSecret(secret, kBasePoint); });
}

QCoro::Task<std::optional<QString>> ChatNotifier::respondToPreKeyMessage(QString chatId, QString senderKey,
                                                                         QString ciphertextHex,
                                                                         QString ephemeralKey,
                                                                         std::optional<QString> oneTimePreKey)
{
    auto readingSigned = _secure.read(kSignedPreKeySecret);
    const std::optional<QString> signedPreKeySecret = co_await readingSigned;
    if (!signedPreKeySecret) {
        _log(QStringLiteral("PreKeyMessage: no signed pre-key secret stored, cannot X3DH respond"));
        co_return std::nullopt;
    }
    auto readingKeys = readOneTimePreKeys();
    QList<OneTimePreKey> oneTimeKeys = co_await readingKeys;
    auto fetchingSender = _relay.fetchIdentity(userIdOf(senderKey));
    const std::optional<protocol::Json> identity = co_await fetchingSender;
    if (!identity) {
        _log(QStringLiteral("PreKeyMessage: cannot fetch sender identity"));
        co_return std::nullopt;
    }
    const auto identityKey = identity->find("x25519_public_key");
    if (identityKey == identity->end() || !identityKey->is_string()) {
        _log(QStringLiteral("PreKeyMessage: sender has no X25519 identity"));
        co_return std::nullopt;
    }
    const QString senderIdentity = QString::fromStdString(identityKey->get<std::string>());
    if (senderIdentity != senderKey) {
        _log(QStringLiteral("PreKeyMessage: sender identity does not match the sender key"));
        co_return std::nullopt;
    }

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
            _log(QStringLiteral("PreKeyMessage: the one-time pre-key ") + oneTimePreKey->left(12) +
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
        _log(QStringLiteral("Cannot decode ratchet message: invalid hex/utf8"));
        co_return std::nullopt;
    }
    _log(QStringLiteral("PreKeyMessage: X3DH respond — ephemeral=") + ephemeralKey.left(12) +
         QStringLiteral("..."));

    for (const qsizetype index : candidates) {
        const std::optional<QString> oneTimeSecret =
            index < 0 ? std::nullopt : std::optional<QString>(oneTimeKeys[index].secretKey);
        CryptoMap opened;
        try {
            const QString sharedSecret = _crypto.x3dhRespond(*_x25519SecretKey, *signedPreKeySecret,
                                                             oneTimeSecret, senderIdentity, ephemeralKey);
            const QString fresh = _crypto.ratchetInit(sharedSecret, false);
            opened = ratchetOpen(fresh, *messageJson);
        } catch (const std::exception &) {
            continue; // not this key agreement
        }
        // Only a session that opened the message replaces the chat's own.
        _ratchetStates.insert(chatId, opened.value(QStringLiteral("state")));
        _ratchetSessions.insert(chatId);
        _messageNumbers.insert(chatId, 0);
        // The contact's session replaces one this side had started.
        _pendingEphemeralKeys.remove(chatId);
        _pendingOneTimePreKeys.remove(chatId);
        _saveRatchetStates();
        if (index >= 0) {
            oneTimeKeys.removeAt(index);
            auto storingRest = _secure.write(kOneTimePreKeySecrets, encodeOneTimePreKeys(oneTimeKeys));
            co_await storingRest;
            _log(QStringLiteral("PreKeyMessage: OTK consumed, ") + QString::number(oneTimeKeys.size()) +
                 QStringLiteral(" remaining"));
        }
        _log(QStringLiteral("PreKeyMessage: X3DH complete, ratchet initialized as responder"));
        co_return opened.value(QStringLiteral("plaintext"));
    }
    _log(
        QStringLiteral("PreKeyMessage: no key agreement opens the message; the chat's session is unchanged"));
    co_return std::nullopt;
}

} // namespace corvane
