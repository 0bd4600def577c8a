#pragma once

#include "network/RelayAddress.h"
#include "storage/PreferencesStore.h"
#include "storage/Profile.h"
#include "storage/ProfileLock.h"
#include "storage/SecureStorage.h"
#include "session/AutoDelete.h"
#include "session/TorRouting.h"
#include "stores/AuthNotifier.h"
#include "stores/SendModeNotifier.h"
#include "stores/SettingsNotifier.h"
#include "stores/chat/ChatNotifier.h"

#include <QObject>
#include <QSslConfiguration>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace corvane {

class CryptoFFI;
class StorageKeyProvider;

// The stores of one profile and the steps that take them online, shared by
// the desktop app and corvane-cli.
class ClientSession : public QObject {
    Q_OBJECT
public:
    // tls: what the relay's certificate is checked against (a pinned
    // certificate), when not the system's store.
    ClientSession(const Profile &profile, const RelayAddress &relay, const CryptoFFI &crypto,
                  std::unique_ptr<StorageKeyProvider> keys = nullptr,
                  std::optional<QSslConfiguration> tls = std::nullopt);

    // Takes the profile for this process; false when another one holds it.
    // Only a process holding it deletes expired messages.
    bool lockProfile();
    // Why lockProfile() failed: the profile is in use, or cannot be written.
    QString lockFailure() const { return m_lock.failureMessage(); }

    // Completes once the identity, the settings and the chats have been read.
    QCoro::Task<> load();
    // True when the account store holds a complete identity.
    bool hasIdentity() const;
    // Hands the identity to the chat store, registers it with the relay,
    // connects, uploads the pre-key bundle when needed and loads the
    // sessions. Does nothing without an identity or once done; a call while
    // an earlier one runs waits for that one instead of starting again.
    QCoro::Task<> goOnline();
    bool isOnline() const { return m_online; }
    // Waits until everything asked for is on disk and posted, then closes
    // the connection.
    QCoro::Task<> finish();
    // Forgets the account in memory, lets running saves end, then erases the
    // profile's secrets, preferences and avatar copy, and puts the settings
    // back to their defaults. Nothing of the account stays behind.
    QCoro::Task<> logout();
    // Where the avatar picture chosen in the settings is copied to.
    QString avatarDir() const;

    const Profile profile;
    const CryptoFFI &crypto;
    PreferencesStore prefs;
    SecureStorage secure;
    AuthNotifier auth;
    ChatNotifier chat;
    RelayAddress relay;
    // What a relay client of this session is built with (the relay, its TLS
    // and, in Tor mode, the proxy).
    RelayClientOptions relayOptions() const
    {
        return RelayClientOptions{.relay = relay, .tls = m_tls, .torProxy = TorRouting::proxyFor(m_settings.state())};
    }
    // The profile's settings, read from its preferences.
    SettingsNotifier &settings() { return m_settings; }
    const SettingsNotifier &settings() const { return m_settings; }
    // --tor-proxy: stored as the Tor proxy once the settings are read, before
    // anything goes to the relay.
    void useTorProxy(const TorProxy &proxy);
    SendModeNotifier &sendMode() { return m_sendMode; }
    const SendModeNotifier &sendMode() const { return m_sendMode; }

Q_SIGNALS:
    // A goOnline() has got through its steps.
    void wentOnline();

private:
    SettingsNotifier m_settings;
    SendModeNotifier m_sendMode;
    // What acts on the settings: the relay's route, disappearing messages.
    TorRouting m_torRouting;
    AutoDelete m_autoDelete;
    std::optional<QSslConfiguration> m_tls;
    ProfileLock m_lock;
    bool m_online = false;
    bool m_goingOnline = false;
};

} // namespace corvane
