/*
 * Exposes the account held by AuthNotifier to QML as read-only properties, each read fresh from
 * the notifier's state on every access; the notifier's changed and loaded signals both re-emit
 * changed, so QML re-reads all of them together.
 */
#include "AccountBridge.h"

#include "AppRoot.h"
#include "models/ContactString.h"
#include "stores/AuthNotifier.h"

#include <QJSEngine>

namespace corvane {

AccountBridge::AccountBridge(AuthNotifier &auth, QObject *parent) : QObject(parent), m_auth(auth)
{
    // Loading counts as a change, so properties bound before loading refresh once the stored
    // account arrives.
    connect(&m_auth, &AuthNotifier::changed, this, &AccountBridge::changed);
    connect(&m_auth, &AuthNotifier::loaded, this, &AccountBridge::changed);
}

AccountBridge *AccountBridge::create(QQmlEngine *, QJSEngine *)
{
    // QML gets the bridge that AppRoot already built, not a new one; CppOwnership stops the QML
    // engine from deleting it.
    AccountBridge *bridge = AppRoot::instance().account();
    QJSEngine::setObjectOwnership(bridge, QJSEngine::CppOwnership);
    return bridge;
}

bool AccountBridge::loaded() const
{
    return m_auth.isLoaded();
}

bool AccountBridge::registered() const
{
    return m_auth.state().isRegistered;
}

QString AccountBridge::displayName() const
{
    return m_auth.state().displayName.value_or(QString());
}

QString AccountBridge::userId() const
{
    return m_auth.state().userId.value_or(QString());
}

QString AccountBridge::publicKey() const
{
    return m_auth.state().x25519PublicKey.value_or(QString());
}

QString AccountBridge::signingPublicKey() const
{
    return m_auth.state().ed25519PublicKey.value_or(QString());
}

QString AccountBridge::inviteString() const
{
    const AuthState &me = m_auth.state();
    // An invite needs both values; a missing display name is passed on as absent.
    if (!me.userId || !me.x25519PublicKey) {
        return {};
    }
    return corvane::inviteString(*me.userId, *me.x25519PublicKey, me.displayName);
}

} // namespace corvane
