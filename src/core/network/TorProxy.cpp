#include "network/TorProxy.h"

#include "network/RelayAddress.h"

namespace corvane {

std::optional<TorProxy> TorProxy::parse(const QString &text)
{
    const QString trimmed = text.trimmed();
    // A scheme or a missing port is not an address of a proxy.
    const qsizetype colon = trimmed.lastIndexOf(QLatin1Char(':'));
    if (trimmed.contains(QLatin1String("//")) || colon < 0 || colon < trimmed.lastIndexOf(QLatin1Char(']'))) {
        return std::nullopt;
    }
    const std::optional<RelayAddress> address = RelayAddress::parse(trimmed);
    if (!address) {
        return std::nullopt;
    }
    return TorProxy{address->host, address->port};
}

QNetworkProxy TorProxy::networkProxy() const
{
    QNetworkProxy proxy(QNetworkProxy::Socks5Proxy, host, port);
    // Host names go to the proxy unresolved; no local DNS query for the relay.
    proxy.setCapabilities(QNetworkProxy::TunnelingCapability | QNetworkProxy::HostNameLookupCapability);
    return proxy;
}

QString TorProxy::toString() const
{
    const QString shownHost = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return shownHost + QLatin1Char(':') + QString::number(port);
}

} // namespace corvane
