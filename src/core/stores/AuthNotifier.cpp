/*
 * Keeps the local account identity in memory and in the secure key store. The constructor
 * schedules _loadFromStorage for the next event-loop turn. That load reads the six secure entries,
 * moves an identity that exists only in preferences into the secure store, and then emits loaded,
 * whether or not it succeeded. registerAccount and recoverFromKeys write through storeIdentity,
 * which reads entries back to check them. Only after that check passes do they swap in the new
 * record. Every state change goes through replace, which emits changed. logout deletes the secure
 * store, clears preferences and installs the empty record.
 */
#include "stores/AuthNotifier.h"

#include "crypto/CryptoFFI.h"
#include "logging/Log.h"
#include "logging/StackTrace.h"
#include "storage/PreferencesStore.h"
#include "storage/SecureStorage.h"

#include <QTimer>

#include <stdexcept>

namespace corvane {
namespace {

const QString kComponent = QStringLiteral("AuthNotifier");

const QString kUserId = QStringLiteral("user_id");
const QString kDisplayName = QStringLiteral("display_name");
const QString kX25519Public = QStringLiteral("x25519_public_key");
const QString kX25519Secret = QStringLiteral("x25519_secret_key");
const QString kEd25519Public = QStringLiteral("ed25519_public_key");
const QString kEd25519Secret = QStringLiteral("ed25519_secret_key");

// Where versions before the secure key store kept the identity.
const QString kLegacyPublic = QStringLiteral("public_key");
const QString kLegacySecret = QStringLiteral("secret_key");

QString errorText(const std::exception &e)
{
    // CryptoError carries its own message text, so it is used in place of what().
    if (const auto *crypto = dynamic_cast<const CryptoError *>(&e)) {
        return crypto->message();
    }
    return QString::fromUtf8(e.what());
}

void logError(const QString &what, const std::exception &e)
{
    log(kComponent, what + errorText(e));
    log(kComponent, QStringLiteral("stack: ") + stackTrace());
}

} // namespace

AuthNotifier::AuthNotifier(SecureStorage &secure, PreferencesStore &prefs, const CryptoFFI &crypto,
                           QObject *parent)
    : QObject(parent), m_secure(secure), m_prefs(prefs), m_crypto(crypto)
{
    // Deferring the load lets the creator connect to changed and loaded before either can be
    // emitted.
    QTimer::singleShot(0, this, [this] { _loadFromStorage(); });
}

void AuthNotifier::replace(AuthState next)
{
    // Each call emits changed, even when next equals the current state.
    m_state = std::move(next);
    Q_EMIT changed();
}

QCoro::Task<> AuthNotifier::_loadFromStorage()
{
    try {
        AuthState stored;
        // Reads run one after another. If any of them throws, the code jumps to the catch below,
        // leaving m_state empty.
        stored.userId = co_await m_secure.read(kUserId);
        stored.displayName = co_await m_secure.read(kDisplayName);
        stored.x25519PublicKey = co_await m_secure.read(kX25519Public);
        stored.x25519SecretKey = co_await m_secure.read(kX25519Secret);
        stored.ed25519PublicKey = co_await m_secure.read(kEd25519Public);
        stored.ed25519SecretKey = co_await m_secure.read(kEd25519Secret);

        // Only the user id and the X25519 pair are required; a missing display name or Ed25519 key
        // stays nullopt in the loaded record.
        if (stored.userId && stored.x25519PublicKey && stored.x25519SecretKey) {
            log(kComponent, QStringLiteral("Loaded from secure storage: userId=") + *stored.userId);
            stored.isRegistered = true;
            replace(std::move(stored));
        } else if (const auto legacyUserId = m_prefs.getString(kUserId)) {
            log(kComponent, QStringLiteral("Migrating identity from preferences to secure storage"));
            const auto legacyName = m_prefs.getString(kDisplayName);
            const auto legacyPublic = m_prefs.getString(kLegacyPublic);
            const auto legacySecret = m_prefs.getString(kLegacySecret);
            // Preferences kept only the X25519 pair, under generic key names. Without both keys,
            // nothing is migrated and the preferences are left untouched.
            if (legacyPublic && legacySecret) {
                AuthState legacy;
                legacy.userId = legacyUserId;
                // An absent display name is stored as an empty string, but the in-memory record
                // below keeps it nullopt.
                legacy.displayName = legacyName.value_or(QString());
                legacy.x25519PublicKey = legacyPublic;
                legacy.x25519SecretKey = legacySecret;
                // The Ed25519 fields are nullopt here, so storeEntries writes no Ed25519 entries.
                auto storing = storeEntries(legacy);
                co_await storing;
                // Only give up the old copy once the new one can be read back.
                auto readingBack = m_secure.read(kX25519Secret);
                const std::optional<QString> secureCopy = co_await readingBack;
                // The values are compared as optionals, so an entry that was never written
                // (nullopt) also fails. The throw reaches the catch with preferences intact, so
                // the next start tries the migration again.
                if (secureCopy != legacySecret) {
                    throw std::runtime_error("the identity could not be written to secure storage");
                }
                // The old entries are removed only after the secure copy has been verified.
                for (const QString &key : {kUserId, kDisplayName, kLegacyPublic, kLegacySecret}) {
                    m_prefs.remove(key);
                }
                AuthState migrated;
                migrated.userId = legacyUserId;
                migrated.displayName = legacyName;
                migrated.x25519PublicKey = legacyPublic;
                migrated.x25519SecretKey = legacySecret;
                migrated.isRegistered = true;
                replace(std::move(migrated));
            } else {
                log(kComponent, QStringLiteral("No stored credentials, not registered"));
            }
        } else {
            log(kComponent, QStringLiteral("No stored credentials, not registered"));
        }
    } catch (const std::exception &e) {
        logError(QStringLiteral("_loadFromStorage error: "), e);
    }
    // This runs after success, after the no-credentials cases, and after any caught exception.
    m_loaded = true;
    Q_EMIT loaded();
}

QCoro::Task<> AuthNotifier::storeEntries(AuthState identity)
{
    // Named tasks around co_await throughout: GCC 12 mishandles temporaries
    // bound to references inside a co_await expression.
    const std::pair<QString, std::optional<QString>> entries[] = {
        {kUserId, identity.userId},
        {kDisplayName, identity.displayName},
        {kX25519Public, identity.x25519PublicKey},
        {kX25519Secret, identity.x25519SecretKey},
        {kEd25519Public, identity.ed25519PublicKey},
        {kEd25519Secret, identity.ed25519SecretKey},
    };
    // A nullopt field is skipped, so whatever an earlier identity stored under that key stays in
    // place.
    for (const auto &[key, value] : entries) {
        if (!value) {
            continue;
        }
        auto written = m_secure.write(key, *value);
        co_await written;
    }
}

QCoro::Task<> AuthNotifier::storeIdentity(AuthState identity)
{
    // Filling absent optionals with empty strings makes storeEntries write every optional field.
    // This overwrites the display name and Ed25519 entries left by a previous identity.
    identity.displayName = identity.displayName.value_or(QString());
    identity.ed25519PublicKey = identity.ed25519PublicKey.value_or(QString());
    identity.ed25519SecretKey = identity.ed25519SecretKey.value_or(QString());
    auto storing = storeEntries(identity);
    co_await storing;
    // The secure store does not report a failed write; an identity that is not
    // on disk would be gone at the next start, so check before reporting success.
    const std::pair<QString, std::optional<QString>> expected[] = {
        {kEd25519Secret, identity.ed25519SecretKey},
        {kX25519Secret, identity.x25519SecretKey},
        {kUserId, identity.userId},
    };
    // Only these three entries are read back. Each must equal the written value exactly, and the
    // first mismatch throws.
    for (const auto &[key, value] : expected) {
        auto reading = m_secure.read(key);
        const std::optional<QString> stored = co_await reading;
        if (stored != value) {
            throw std::runtime_error("the identity could not be written to secure storage");
        }
    }
}

QCoro::Task<> AuthNotifier::registerAccount(QString displayName, IdentityClaim claim)
{
    // User ids are 8 hex characters: now and then one is taken already.
    constexpr int kAttempts = 8;
    try {
        AuthState identity;
        // Each attempt makes a fresh key set. The user id is the first 8 characters of the X25519
        // public key, so a key starting "ab12cd34ef" gives "ab12cd34".
        for (int attempt = 1;; ++attempt) {
            log(kComponent, QStringLiteral("Generating identity for ") + displayName + QStringLiteral("..."));
            const CryptoMap keys = m_crypto.generateIdentity();
            const QString x25519Public = keys.value(QStringLiteral("x25519_public"));
            log(kComponent, QStringLiteral("Identity generated: x25519_pk=") + keyPrefix(x25519Public) +
                                QStringLiteral("..."));

            // The record is reset so that no field from a rejected attempt carries over.
            identity = AuthState{};
            identity.userId = x25519Public.left(8);
            identity.displayName = displayName;
            identity.x25519PublicKey = x25519Public;
            identity.x25519SecretKey = keys.value(QStringLiteral("x25519_secret"));
            identity.ed25519PublicKey = keys.value(QStringLiteral("ed25519_public"));
            identity.ed25519SecretKey = keys.value(QStringLiteral("ed25519_secret"));
            identity.isRegistered = true;
            // Without a claim function, the first generated identity is accepted.
            if (!claim) {
                break;
            }
            auto claiming = claim(identity);
            if (co_await claiming) {
                break;
            }
            log(kComponent, QStringLiteral("WARNING: user id ") + *identity.userId +
                                QStringLiteral(" is taken on the relay; making another identity"));
            // With kAttempts at 8, the eighth rejection throws, so at most 8 claims are made.
            if (attempt == kAttempts) {
                throw std::runtime_error("no free user id on the relay after several identities");
            }
        }
        // Nothing is written until a claim succeeds. m_state changes only after storeIdentity's
        // check passes, so a failure leaves the previous state in place.
        auto storing = storeIdentity(identity);
        co_await storing;

        log(kComponent, QStringLiteral("Registration complete: userId=") + *identity.userId);
        replace(std::move(identity));
    } catch (const std::exception &e) {
        logError(QStringLiteral("register error: "), e);
        // The error is logged and then rethrown so the caller sees the failure.
        throw;
    }
}

QCoro::Task<> AuthNotifier::recoverFromKeys(QString displayName, QString ed25519PublicKey,
                                            QString ed25519SecretKey, QString x25519PublicKey,
                                            QString x25519SecretKey)
{
    // There is no try here: a storing error reaches the caller unlogged, and m_state is left as it
    // was.
    AuthState identity;
    identity.userId = x25519PublicKey.left(8);
    identity.displayName = displayName;
    identity.x25519PublicKey = x25519PublicKey;
    identity.x25519SecretKey = x25519SecretKey;
    identity.ed25519PublicKey = ed25519PublicKey;
    identity.ed25519SecretKey = ed25519SecretKey;
    identity.isRegistered = true;
    auto storing = storeIdentity(identity);
    co_await storing;
    replace(std::move(identity));
}

QCoro::Task<> AuthNotifier::logout()
{
    // The secure store is emptied before preferences are cleared. The empty record is installed
    // last, which emits changed.
    co_await m_secure.deleteAll();
    m_prefs.clear();
    m_prefs.flush();
    replace(AuthState{});
}

} // namespace corvane
