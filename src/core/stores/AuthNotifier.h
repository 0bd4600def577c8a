#pragma once

#include "stores/AuthState.h"

#include <QObject>

#include <qcoro/qcorotask.h>

#include <functional>

namespace corvane {

class CryptoFFI;
class PreferencesStore;
class SecureStorage;

// The account: loads the identity from the secure key store (moving one left
// in the preferences store by older versions), creates one, installs one
// rebuilt from a recovery phrase, and erases everything at logout.
class AuthNotifier : public QObject {
    Q_OBJECT
public:
    // Starts loading the stored identity on the next turn of the event loop.
    AuthNotifier(SecureStorage &secure, PreferencesStore &prefs, const CryptoFFI &crypto,
                 QObject *parent = nullptr);

    const AuthState &state() const { return m_state; }
    bool isLoaded() const { return m_loaded; }

    // Registers a new identity with the relay before it is stored: true when
    // its user id was free (or the relay could not be asked; connecting
    // registers it again), false when another key holds the user id.
    using IdentityClaim = std::function<QCoro::Task<bool>(AuthState identity)>;

    // Creates and stores a new identity. With `claim`, an identity whose
    // user id is taken on the relay is replaced by a new one before anything
    // is stored or shown. Raises when no identity can be made or it could
    // not be stored.
    QCoro::Task<> registerAccount(QString displayName, IdentityClaim claim = {});
    // Stores the given identity; the user id is the first 8 characters of the
    // X25519 public key. Raises when it could not be stored.
    QCoro::Task<> recoverFromKeys(QString displayName, QString ed25519PublicKey, QString ed25519SecretKey,
                                  QString x25519PublicKey, QString x25519SecretKey);
    // Erases the secure key store and every preference.
    QCoro::Task<> logout();

Q_SIGNALS:
    void changed();
    void loaded();

private:
    QCoro::Task<> _loadFromStorage();
    QCoro::Task<> storeIdentity(AuthState identity);
    // Writes the entries the record holds, in the fixed order.
    QCoro::Task<> storeEntries(AuthState identity);
    void replace(AuthState next);

    SecureStorage &m_secure;
    PreferencesStore &m_prefs;
    const CryptoFFI &m_crypto;
    AuthState m_state;
    bool m_loaded = false;
};

} // namespace corvane
