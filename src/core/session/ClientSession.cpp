/*
 * Builds the stores of one profile in dependency order: preferences, secure storage, account and
 * chats, then the settings and what reacts to them. lockProfile turns message deletion on, and
 * load waits for the stores to be read. goOnline hands the identity to the chat store and
 * connects, while finish and logout wind the session down.
 */
#include "session/ClientSession.h"

#include "crypto/CryptoFFI.h"
#include "storage/PrivateFiles.h"
#include "storage/StorageKeyProvider.h"

#include <QDir>

#include <qcoro/qcorosignal.h>

namespace corvane {

// Members are built in declaration order, so chat takes its copy of tls before m_tls moves it
// away.
ClientSession::ClientSession(const Profile &profileDirs, const RelayAddress &relayAddress,
                             const CryptoFFI &cryptoFacade, std::unique_ptr<StorageKeyProvider> keys,
                             std::optional<QSslConfiguration> tls)
    : profile(profileDirs),
      crypto(cryptoFacade),
      prefs(profileDirs),
      secure(profileDirs, std::move(keys)),
      auth(secure, prefs, crypto),
      chat(crypto, secure, prefs, RelayClientOptions{.relay = relayAddress, .tls = tls}),
      relay(relayAddress),
      m_settings(prefs),
      m_sendMode(prefs),
      m_torRouting(m_settings, chat.relay()),
      m_autoDelete(m_settings, chat),
      m_tls(std::move(tls)),
      m_lock(profileDirs)
{
    // A profile folder of its own (--profile DIR): its documents folder is
    // ours too, and for the user alone like the rest (an older build made it
    // 0755). The user's own documents folder is left as it is.
    if (profile.folder() != profile.dataDir()) {
        makePrivateFolder(profile.documentsDir());
    }
    // Deletion stays off until lockProfile succeeds, so a process that does not hold the profile
    // never removes messages.
    m_autoDelete.setActive(false);
}

bool ClientSession::lockProfile()
{
    if (!m_lock.tryLock()) {
        return false;
    }
    m_autoDelete.setActive(true);
    return true;
}

QCoro::Task<> ClientSession::load()
{
    // Each wait happens only while the store is not loaded yet, because a loaded signal sent
    // earlier would never arrive here.
    if (!auth.isLoaded()) {
        co_await qCoro(&auth, &AuthNotifier::loaded);
    }
    if (!chat.isLoaded()) {
        co_await qCoro(&chat, &ChatNotifier::loaded);
    }
    if (!m_settings.isLoaded()) {
        co_await qCoro(&m_settings, &SettingsNotifier::loaded);
    }
}

void ClientSession::useTorProxy(const TorProxy &proxy)
{
    if (m_settings.isLoaded()) {
        m_settings.setTorProxy(proxy.toString());
        return;
    }
    // Until the settings are read, the proxy is held by this one-shot handler and stored when they
    // load.
    connect(
        &m_settings, &SettingsNotifier::loaded, this, [this, proxy] { m_settings.setTorProxy(proxy.toString()); },
        Qt::SingleShotConnection);
}

bool ClientSession::hasIdentity() const
{
    const AuthState &state = auth.state();
    return state.isRegistered && state.userId && state.x25519PublicKey && state.x25519SecretKey;
}

QCoro::Task<> ClientSession::goOnline()
{
    if (!hasIdentity() || m_online) {
        co_return;
    }
    if (m_goingOnline) {
        co_await qCoro(this, &ClientSession::wentOnline);
        co_return;
    }
    // The flag is raised before the first wait. A second call during that wait then waits for
    // wentOnline instead of connecting twice.
    m_goingOnline = true;
    // Tor mode must be known before the first byte goes to the relay.
    if (!m_settings.isLoaded()) {
        co_await qCoro(&m_settings, &SettingsNotifier::loaded);
    }
    const AuthState me = auth.state();
    chat.setAuth(me.ed25519PublicKey, me.ed25519SecretKey, *me.x25519PublicKey, *me.x25519SecretKey, *me.userId);
    // Contacts learn the user's name with the first message of each chat.
    chat.outgoing().setDisplayName(me.displayName);
    auto connecting = chat.connectToRelay(*me.userId, *me.x25519PublicKey);
    co_await connecting;
    m_goingOnline = false;
    m_online = true;
    Q_EMIT wentOnline();
}

QCoro::Task<> ClientSession::finish()
{
    co_await chat.settle();
    chat.disconnect();
    prefs.flush();
}

QCoro::Task<> ClientSession::logout()
{
    chat.resetForLogout();
    m_online = false;
    auto settling = chat.settle();
    co_await settling;
    auto erasing = auth.logout();
    co_await erasing;
    m_settings.forget();
    QDir(avatarDir()).removeRecursively();
}

QString ClientSession::avatarDir() const
{
    return QDir(profile.dataDir()).filePath(QStringLiteral("avatar"));
}

} // namespace corvane
