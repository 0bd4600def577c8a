#pragma once

#include "network/TorProxy.h"

#include <QObject>

#include <optional>

namespace corvane {

class RelayClient;
class SettingsNotifier;
struct SettingsState;

// Tor mode as the settings hold it, applied to the relay client: with the
// switch on, every request and the WebSocket go through the proxy, and a
// change reconnects at once.
class TorRouting : public QObject {
    Q_OBJECT
public:
    TorRouting(SettingsNotifier &settings, RelayClient &relay, QObject *parent = nullptr);

    // The proxy these settings ask for: nothing with Tor mode off; the
    // default proxy when the stored one cannot be read.
    static std::optional<TorProxy> proxyFor(const SettingsState &settings);

private:
    void apply();

    SettingsNotifier &m_settings;
    RelayClient &m_relay;
};

} // namespace corvane
