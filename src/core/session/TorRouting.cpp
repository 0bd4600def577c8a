/*
 * Pushes the proxy the settings ask for into the relay client, at construction and on every
 * settings change.
 */
#include "session/TorRouting.h"

#include "network/RelayClient.h"
#include "stores/SettingsNotifier.h"

namespace corvane {

TorRouting::TorRouting(SettingsNotifier &settings, RelayClient &relay, QObject *parent)
    : QObject(parent), m_settings(settings), m_relay(relay)
{
    connect(&m_settings, &SettingsNotifier::changed, this, &TorRouting::apply);
    apply();
}

std::optional<TorProxy> TorRouting::proxyFor(const SettingsState &settings)
{
    if (!settings.torEnabled) {
        return std::nullopt;
    }
    return TorProxy::parse(settings.torProxy).value_or(TorProxy{});
}

void TorRouting::apply()
{
    m_relay.setTorProxy(proxyFor(m_settings.state()));
}

} // namespace corvane
