#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace corvane {

// Where the relay listens: HTTP and the WebSocket share one host and port,
// both in the clear or both over TLS (https and wss).
struct RelayAddress {
    QString host;
    quint16 port = 0;
    bool secure = false; // TLS

    // The build's CORVANE_RELAY_HOST and CORVANE_RELAY_PORT.
    static RelayAddress fromBuild();

    // "host:port", "[v6 address]:port" or a bare host (the build's port),
    // each optionally behind "http://" (the same) or "https://" (TLS; port
    // 443 when none is given). Nothing for an empty host, a port outside
    // 1..65535 or other text.
    static std::optional<RelayAddress> parse(const QString &text);

    // "http://host:port" (or "https://") + path; the path may carry a query
    // ("/ws?user_id=…").
    QUrl httpUrl(const QString &pathAndQuery) const;
    // The same address with the "ws" (or "wss") scheme.
    QUrl webSocketUrl(const QString &pathAndQuery) const;

    // "host:port" as parse reads it ("https://host:port" over TLS).
    QString toString() const;
};

// The request target as it goes on the wire: the encoded path, then "?" and
// the encoded query when there is one.
QString requestTarget(const QUrl &url);

} // namespace corvane
