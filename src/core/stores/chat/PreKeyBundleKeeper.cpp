/*
 * Keeps the pre-key bundle on the relay in step with its secrets in the secure store. ensure()
 * reads the stored signed pre-key secret. With none, generate() makes a signed pre-key and ten
 * one-time pre-keys, stores their secrets, then uploads. With one, refresh() asks the relay for
 * its status; when the bundle is missing or short, it adds ten keys to the stored ones, keeps the
 * newest hundred, stores them and uploads. Every await is followed by a QPointer check.
 */
#include "stores/chat/PreKeyBundleKeeper.h"
#include "stores/chat/ChatLog.h"
#include "stores/chat/ErrorText.h"

#include "crypto/CryptoFFI.h"
#include "logging/StackTrace.h"
#include "network/RelayClient.h"
#include "storage/SecureStorage.h"

#include <QPointer>

namespace corvane {
namespace {

const QString kSignedPreKeySecret = QStringLiteral("signed_pre_key_secret");
const QString kOneTimePreKeySecrets = QStringLiteral("one_time_pre_key_secrets");
// The number of one-time pre-keys generated per batch, both on first generation and on each
// refill.
constexpr int kOneTimePreKeyCount = 10;
// Fewer than this many on the relay: a new set is uploaded.
constexpr qint64 kLowOneTimePreKeys = 5;
// Secrets of keys handed out but never used are kept this long (by count).
constexpr qsizetype kMaxStoredOneTimePreKeys = 100;
// X25519's base point: a secret's public key is its shared secret with it.
const QString kBasePoint = QStringLiteral("09") + QString(62, QLatin1Char('0'));

} // namespace

PreKeyBundleKeeper::PreKeyBundleKeeper(const CryptoFFI &crypto, SecureStorage &secure, RelayClient &relay,
                                       const std::optional<LocalIdentity> &identity, QObject *parent)
    : QObject(parent), m_crypto(crypto), m_secure(secure), m_relay(relay), m_identity(identity)
{
}

QCoro::Task<bool> PreKeyBundleKeeper::ensure(QString userId)
{
    // Both signing halves are needed to sign the signed pre-key; without them nothing is made.
    if (!m_identity || !m_identity->ed25519Secret || !m_identity->ed25519Public) {
        chatLog(QStringLiteral("No Ed25519 identity, skipping pre-key bundle"));
        co_return false;
    }
    // Copied before any await, because `m_identity` refers to state that is emptied on logout
    // while this coroutine is suspended.
    const QString signingSecret = *m_identity->ed25519Secret;
    const QString signingPublic = *m_identity->ed25519Public;
    // Going online may be cut short by closing the store.
    const QPointer<PreKeyBundleKeeper> alive(this);
    auto existing = signedPreKeySecret();
    const std::optional<QString> signedSecret = co_await existing;
    if (!alive) {
        co_return false;
    }
    // A missing signed secret marks the first start. This returns false whether or not the upload
    // worked, so the caller never takes it as a confirmed bundle.
    if (!signedSecret) {
        auto generating = generate(userId, signingPublic, signingSecret);
        co_await generating;
        // Uploaded (or not): the next start looks again.
        co_return false;
    }
    chatLog(QStringLiteral("Pre-key bundle already exists, skipping generation"));
    // Only refresh errors are caught here; generate() catches its own.
    try {
        auto checking = refresh(userId, *signedSecret);
        co_return co_await checking;
    } catch (const std::exception &e) {
        chatLog(QStringLiteral("Pre-key bundle refresh failed: ") + errorText(e));
    }
    co_return false;
}

QCoro::Task<> PreKeyBundleKeeper::generate(QString userId, QString signingPublic, QString signingSecret)
{
    const QPointer<PreKeyBundleKeeper> alive(this);
    try {
        chatLog(QStringLiteral("Generating pre-key bundle..."));
        // The signature covers the signed pre-key's public half and is made with the Ed25519
        // secret.
        const CryptoMap signedPreKey = m_crypto.generateKeypair();
        const QString signedPublic = signedPreKey.value(QStringLiteral("public_key"));
        const QString signature = m_crypto.sign(signedPublic, signingSecret);
        QList<OneTimePreKey> oneTimeKeys;
        const QStringList oneTimePublics = addOneTimePreKeys(oneTimeKeys);

        // The signed secret is written first. If the one-time write then fails, the next start
        // finds a signed secret and takes the refresh path: the relay reports no bundle, so ten
        // keys are added to an empty stored list, stored and uploaded.
        auto storingSigned = m_secure.write(kSignedPreKeySecret, signedPreKey.value(QStringLiteral("secret_key")));
        co_await storingSigned;
        if (!alive) {
            co_return;
        }
        auto storingOneTime = m_secure.write(kOneTimePreKeySecrets, encodeOneTimePreKeys(oneTimeKeys));
        co_await storingOneTime;
        if (!alive) {
            co_return;
        }
        chatLog(QStringLiteral("Pre-key secrets stored"));

        // This runs only after both writes have finished, so every public key sent already has its
        // secret written.
        auto uploading = m_relay.uploadPreKeyBundle(userId, signingPublic, signedPublic, signature, oneTimePublics);
        co_await uploading;
        chatLog(QStringLiteral("Pre-key bundle uploaded"));
    } catch (const std::exception &e) {
        chatLog(QStringLiteral("Pre-key bundle generation failed: ") + errorText(e));
        chatLog(QStringLiteral("Pre-key stack: ") + stackTrace());
    }
}

QCoro::Task<bool> PreKeyBundleKeeper::refresh(QString userId, QString signedPreKeySecret)
{
    const QPointer<PreKeyBundleKeeper> alive(this);
    auto asking = m_relay.fetchPreKeyStatus(userId);
    const std::optional<protocol::PreKeyStatusAnswer> status = co_await asking;
    // A missing status or a destroyed keeper returns false with nothing changed.
    if (!alive || !status) {
        co_return false; // a relay that cannot say: nothing to go by
    }
    const bool hasBundle = status->hasBundle;
    const qint64 keysLeft = status->oneTimePreKeysLeft;
    // The threshold is inclusive: a bundle with 5 keys left returns true untouched, while 4 left
    // leads to a refill.
    if (hasBundle && keysLeft >= kLowOneTimePreKeys) {
        co_return true;
    }
    // Checked again because the referenced identity may have been emptied during the await.
    if (!m_identity || !m_identity->ed25519Secret || !m_identity->ed25519Public) {
        co_return false; // logged out meanwhile
    }
    const QString signingSecret = *m_identity->ed25519Secret;
    const QString signingPublic = *m_identity->ed25519Public;
    // New one-time pre-keys join the stored ones: keys handed out before may
    // still come back in a contact's first message.
    auto reading = oneTimePreKeys();
    QList<OneTimePreKey> stored = co_await reading;
    if (!alive) {
        co_return false;
    }
    // Fresh keys are appended at the end, and the oldest are dropped from the front. For example,
    // 95 stored plus 10 fresh makes 105, so the first 5 go.
    const QStringList fresh = addOneTimePreKeys(stored);
    if (stored.size() > kMaxStoredOneTimePreKeys) {
        stored.remove(0, stored.size() - kMaxStoredOneTimePreKeys);
    }
    auto storing = storeOneTimePreKeys(stored);
    co_await storing;
    if (!alive) {
        co_return false;
    }
    // The signed pre-key's public half is recomputed from the stored secret, and the signature is
    // made anew.
    const QString signedPublic = m_crypto.sharedSecret(signedPreKeySecret, kBasePoint);
    const QString signature = m_crypto.sign(signedPublic, signingSecret);
    // Only the ten new public halves are sent; keys the relay still holds are not resent.
    auto uploading = m_relay.uploadPreKeyBundle(userId, signingPublic, signedPublic, signature, fresh);
    co_await uploading;
    chatLog(hasBundle ? QStringLiteral("Pre-key bundle replenished: ") + QString::number(keysLeft) +
                            QStringLiteral(" one-time pre-keys were left")
                      : QStringLiteral("Pre-key bundle was not on the relay: uploaded again"));
    // False after a refill, since true is kept for the case where nothing was to do.
    co_return false;
}

QStringList PreKeyBundleKeeper::addOneTimePreKeys(QList<OneTimePreKey> &keys) const
{
    QStringList publics;
    for (int i = 0; i < kOneTimePreKeyCount; ++i) {
        const CryptoMap pair = m_crypto.generateKeypair();
        keys.append({pair.value(QStringLiteral("public_key")), pair.value(QStringLiteral("secret_key"))});
        publics.append(pair.value(QStringLiteral("public_key")));
    }
    return publics;
}

QCoro::Task<std::optional<QString>> PreKeyBundleKeeper::signedPreKeySecret()
{
    auto reading = m_secure.read(kSignedPreKeySecret);
    co_return co_await reading;
}

QCoro::Task<QList<OneTimePreKey>> PreKeyBundleKeeper::oneTimePreKeys()
{
    auto reading = m_secure.read(kOneTimePreKeySecrets);
    const std::optional<QString> stored = co_await reading;
    // No stored text gives an empty list; malformed text throws from the decoder to the caller.
    if (!stored) {
        co_return QList<OneTimePreKey>{};
    }
    // Older entries that hold only a secret get their public half from the base-point product.
    co_return decodeOneTimePreKeys(
        *stored, [this](const QString &secret) { return m_crypto.sharedSecret(secret, kBasePoint); });
}

QCoro::Task<> PreKeyBundleKeeper::storeOneTimePreKeys(QList<OneTimePreKey> keys)
{
    auto storing = m_secure.write(kOneTimePreKeySecrets, encodeOneTimePreKeys(keys));
    co_await storing;
}

} // namespace corvane
