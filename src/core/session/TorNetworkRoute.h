#pragma once

#include <QObject>
#include <QPointer>

class QNetworkAccessManager;

namespace corvane {

class SettingsNotifier;

// Keeps a network access manager on the way Tor mode asks for, as TorRouting
// keeps the relay client: through the Tor proxy while the switch is on, the
// usual way while it is off, changed at once when the switch or the proxy
// changes. For requests to the relay's host outside the relay client (the
// update check). With the proxy out of reach such a request fails; it never
// goes direct.
class TorNetworkRoute : public QObject {
    Q_OBJECT
public:
    TorNetworkRoute(SettingsNotifier &settings, QNetworkAccessManager &network, QObject *parent = nullptr);

private:
    void apply();

    SettingsNotifier &m_settings;
    QPointer<QNetworkAccessManager> m_network;
};

} // namespace corvane
