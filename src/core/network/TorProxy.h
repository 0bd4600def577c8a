#pragma once

#include <QNetworkProxy>
#include <QString>

#include <optional>

namespace corvane {

// The SOCKS5 proxy the relay is reached through in Tor mode: the Tor
// daemon's port unless the user named another.
struct TorProxy {
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 9050;

    // "HOST:PORT" or "[v6 address]:PORT"; the port is required. Nothing for
    // other text.
    static std::optional<TorProxy> parse(const QString &text);

    // A SOCKS5 proxy that resolves host names itself, so the relay's name is
    // never looked up on this machine.
    QNetworkProxy networkProxy() const;
    // "HOST:PORT" as parse reads it.
    QString toString() const;
    // What the user is told when the proxy does not answer.
    QString unreachableText() const { return QStringLiteral("Tor proxy unreachable at ") + toString(); }

    friend bool operator==(const TorProxy &, const TorProxy &) = default;
};

} // namespace corvane
