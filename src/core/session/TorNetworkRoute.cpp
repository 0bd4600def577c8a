/*
 * Sets the network manager's proxy from the Tor settings, at construction and on every settings
 * change. It leaves the manager alone when its proxy is already the one wanted.
 */
#include "session/TorNetworkRoute.h"

#include "session/TorRouting.h"
#include "stores/SettingsNotifier.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>

namespace corvane {

TorNetworkRoute::TorNetworkRoute(SettingsNotifier &settings, QNetworkAccessManager &network, QObject *parent)
    : QObject(parent), m_settings(settings), m_network(&network)
{
    connect(&m_settings, &SettingsNotifier::changed, this, &TorNetworkRoute::apply);
    apply();
}

void TorNetworkRoute::apply()
{
    // The manager is held through a QPointer, so once it is destroyed, changes are ignored.
    if (!m_network) {
        return;
    }
    const std::optional<TorProxy> proxy = TorRouting::proxyFor(m_settings.state());
    const QNetworkProxy next = proxy ? proxy->networkProxy() : QNetworkProxy();
    if (m_network->proxy() == next) {
        return;
    }
    m_network->setProxy(next);
    // No connection made the other way may be used again.
    m_network->clearConnectionCache();
}

} // namespace corvane
