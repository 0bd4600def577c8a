#include "stores/chat/ChatNotifier.h"
#include "stores/chat/UserId.h"
#include "stores/chat/ErrorText.h"

#include "crypto/CryptoFFI.h"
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
    if (co_await existing) {
        _log(QStringLiteral("Pre-key bundle already exists, skipping generation"));
        co_return;
    }
    try {
        _log(QStringLiteral("Generating pre-key bundle..."));
        const CryptoMap signedPreKey = _crypto.generateKeypair();
        const QString signedPublic = signedPreKey.value(QStringLiteral("public_key"));
        const QString signature = _crypto.sign(signedPublic, *_ed25519SecretKey);

        QStringList oneTimeSecrets;
        QStringList oneTimePublics;
        for (int i = 0; i < kOneTimePreKeyCount; ++i) {
            const CryptoMap pair = _crypto.generateKeypair();
            oneTimeSecrets.append(pair.value(QStringLiteral("secret_key")));
            oneTimePublics.append(pair.value(QStringLiteral("public_key")));
        }

        auto storingSigned = _secure.write(kSignedPreKeySecret, signedPreKey.value(QStringLiteral("secret_key")));
        co_await storingSigned;
        protocol::Json secrets = protocol::Json::array();
        for (const QString &secret : oneTimeSecrets) {
            secrets.push_back(secret.toStdString());
        }
        auto storingOneTime = _secure.write(kOneTimePreKeySecrets, QString::fromStdString(secrets.dump()));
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

    auto fetchingBundle = _relay.fetchPreKeyBundle(recipientUserId);
    const std::optional<protocol::Json> bundle = co_await fetchingBundle;
    if (!bundle) {
        throw std::runtime_error("Recipient pre-key bundle not found");
    }
    const QString signedPreKey = requireText(*bundle, "signed_pre_key", "Recipient signed pre-key missing");
    const QString signature =
        requireText(*bundle, "signed_pre_key_sig", "Recipient signed pre-key signature missing");
    const QString signingKey = requireText(*bundle, "identity_key", "Recipient identity key missing");
    if (!_crypto.verify(signedPreKey, signature, signingKey)) {
        throw std::runtime_error("Recipient signed pre-key signature is invalid");
    }
    std::optional<QString> oneTimePreKey;
    const auto oneTime = bundle->find("one_time_pre_keys");
    if (oneTime != bundle->end() && oneTime->is_array() && !oneTime->empty() && oneTime->front().is_string()) {
        oneTimePreKey = QString::fromStdString(oneTime->front().get<std::string>());
    }

    const CryptoMap agreed =
        _crypto.x3dhInitiate(*_x25519SecretKey, *_x25519PublicKey, identityKey, signedPreKey, oneTimePreKey);
    if (!agreed.contains(QStringLiteral("shared_secret")) || !agreed.contains(QStringLiteral("ephemeral_public"))) {
        throw std::runtime_error("X3DH result incomplete");
    }
    const QString state = _crypto.ratchetInit(agreed.value(QStringLiteral("shared_secret")), true);
    _pendingEphemeralKeys.insert(chatId, agreed.value(QStringLiteral("ephemeral_public")));
    _ratchetStates.insert(chatId, state);
    _ratchetSessions.insert(chatId);
    _messageNumbers.insert(chatId, 0);
    _saveRatchetStates();
    _log(QStringLiteral("X3DH initiated for chat ") + chatId + QStringLiteral(": ratchet initialized"));
}

QCoro::Task<std::optional<QString>> ChatNotifier::_handlePreKeyMessage(QString chatId, QString senderKey,
                                                                     QString ciphertextHex, QString ephemeralKey)
{
    std::optional<QString> established;
    {
        // One pre-key message at a time: each takes the oldest one-time
        // pre-key, so two at once would both take the same one.
        auto turn = _sessionLocks.lock(kOneTimePreKeysLock);
        KeyedLock::Guard oneTimeKeys = co_await turn;
        try {
            auto responding = respondToPreKeyMessage(chatId, senderKey, ephemeralKey);
            established = co_await responding;
        } catch (const std::exception &e) {
            _log(QStringLiteral("PreKeyMessage handle failed: ") + errorText(e));
        }
    }
    if (!established) {
        co_return std::nullopt;
    }
    co_return _decryptRatchetMessage(chatId, ciphertextHex);
}

QCoro::Task<std::optional<QString>> ChatNotifier::respondToPreKeyMessage(QString chatId, QString senderKey,
                                                                       QString ephemeralKey)
{
    auto readingSigned = _secure.read(kSignedPreKeySecret);
    const std::optional<QString> signedPreKeySecret = co_await readingSigned;
    if (!signedPreKeySecret) {
        _log(QStringLiteral("PreKeyMessage: no signed pre-key secret stored, cannot X3DH respond"));
        co_return std::nullopt;
    }
    QStringList oneTimeSecrets;
    auto readingKeys = _secure.read(kOneTimePreKeySecrets);
    if (const std::optional<QString> stored = co_await readingKeys) {
        const protocol::Json array = protocol::Json::parse(stored->toStdString());
        if (!array.is_array()) {
            throw std::runtime_error("stored one-time pre-key secrets are not a JSON array");
        }
        for (const protocol::Json &secret : array) {
            oneTimeSecrets.append(QString::fromStdString(secret.get<std::string>()));
        }
    }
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
    const std::optional<QString> oneTimeSecret =
        oneTimeSecrets.isEmpty() ? std::nullopt : std::optional<QString>(oneTimeSecrets.first());
    _log(QStringLiteral("PreKeyMessage: X3DH respond — ephemeral=") + ephemeralKey.left(12) + QStringLiteral("..."));

    const QString sharedSecret =
        _crypto.x3dhRespond(*_x25519SecretKey, *signedPreKeySecret, oneTimeSecret, senderIdentity, ephemeralKey);
    const QString state = _crypto.ratchetInit(sharedSecret, false);
    _ratchetStates.insert(chatId, state);
    _ratchetSessions.insert(chatId);
    _messageNumbers.insert(chatId, 0);
    // The contact's session replaces one this side had started.
    _pendingEphemeralKeys.remove(chatId);
    _saveRatchetStates();

    if (!oneTimeSecrets.isEmpty()) {
        oneTimeSecrets.removeFirst();
        protocol::Json rest = protocol::Json::array();
        for (const QString &secret : oneTimeSecrets) {
            rest.push_back(secret.toStdString());
        }
        auto storingRest = _secure.write(kOneTimePreKeySecrets, QString::fromStdString(rest.dump()));
        co_await storingRest;
        _log(QStringLiteral("PreKeyMessage: OTK consumed, ") + QString::number(oneTimeSecrets.size()) +
             QStringLiteral(" remaining"));
    }
    _log(QStringLiteral("PreKeyMessage: X3DH complete, ratchet initialized as responder"));
    co_return state;
}

} // namespace corvane
