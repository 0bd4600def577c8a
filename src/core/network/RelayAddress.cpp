/*
 * Parses the relay addresses users type, builds HTTP and WebSocket URLs for them, and renders both
 * the address and a request's target text. parse strips an optional http or https scheme, splits
 * the host from the port with IPv6 brackets in mind, fills in the default port for the scheme, and
 * finally checks that the result forms a valid URL. httpUrl and webSocketUrl both go through
 * urlFor and differ only in the scheme that secure selects. requestTarget gives the path-and-query
 * form sent on the wire.
 */
#include "network/RelayAddress.h"

namespace corvane {
namespace {

QUrl urlFor(const QString &scheme, const RelayAddress &address, const QString &pathAndQuery)
{
    QUrl url;
    url.setScheme(scheme);
    url.setHost(address.host);
    url.setPort(address.port);
    // The split is at the first '?': "/a?b=1?c" gives the path "/a" and the query "b=1?c".
    const qsizetype queryStart = pathAndQuery.indexOf(QLatin1Char('?'));
    if (queryStart < 0) {
        url.setPath(pathAndQuery);
    } else {
        url.setPath(pathAndQuery.left(queryStart));
        url.setQuery(pathAndQuery.mid(queryStart + 1));
    }
    // The HTTP stack sends "a/../b" as "b"; resolve it here so a signed target
    // matches the target on the wire.
    return url.adjusted(QUrl::NormalizePathSegments);
}

std::optional<quint16> parsePort(const QString &text)
{
    bool ok = false;
    const uint port = text.toUInt(&ok);
    // Port 0 and anything above 65535 are refused, so the cast to quint16 cannot truncate.
    if (!ok || port == 0 || port > 65535) {
        return std::nullopt;
    }
    return static_cast<quint16>(port);
}

} // namespace

RelayAddress RelayAddress::fromBuild()
{
    return RelayAddress{QStringLiteral(CORVANE_RELAY_HOST), static_cast<quint16>(CORVANE_RELAY_PORT)};
}

std::optional<RelayAddress> RelayAddress::parse(const QString &text)
{
    QString trimmed = text.trimmed();
    bool secure = false;
    // The scheme match ignores case; without a scheme the address is plain HTTP.
    if (trimmed.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)) {
        secure = true;
        trimmed = trimmed.mid(8);
    } else if (trimmed.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)) {
        trimmed = trimmed.mid(7);
    }
    if (trimmed.endsWith(QLatin1Char('/'))) {
        trimmed.chop(1);
    }
    QString host;
    QString portText;
    // A bracketed host is IPv6: "[::1]:9000" gives host "::1" and port 9000. Any text after ']'
    // must be empty or start with ':'.
    if (trimmed.startsWith(QLatin1Char('['))) {
        const qsizetype close = trimmed.indexOf(QLatin1Char(']'));
        if (close < 0) {
            return std::nullopt;
        }
        host = trimmed.mid(1, close - 1);
        const QString rest = trimmed.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(QLatin1Char(':'))) {
                return std::nullopt;
            }
            portText = rest.mid(1);
        }
    } else {
        const qsizetype colon = trimmed.lastIndexOf(QLatin1Char(':'));
        // A second colon means an unbracketed IPv6 address such as "::1". It is refused because
        // its port could not be told apart from the address.
        if (colon >= 0 && trimmed.indexOf(QLatin1Char(':')) != colon) {
            return std::nullopt; // a bare IPv6 address needs brackets
        }
        host = colon < 0 ? trimmed : trimmed.left(colon);
        if (colon >= 0) {
            portText = trimmed.mid(colon + 1);
        }
    }
    if (host.isEmpty() || host.contains(QLatin1Char('/')) || host.contains(QLatin1Char(' '))) {
        return std::nullopt;
    }
    // The port defaults to 443 for https and to the build-time port otherwise; an explicit port
    // replaces it.
    RelayAddress address{host, secure ? quint16{443} : fromBuild().port, secure};
    if (!portText.isNull()) {
        auto port = parsePort(portText);
        if (!port) {
            return std::nullopt;
        }
        address.port = *port;
    }
    // The http scheme is used here only so that QUrl can validate the host and port together.
    if (!urlFor(QStringLiteral("http"), address, QStringLiteral("/")).isValid()) {
        return std::nullopt;
    }
    return address;
}

QUrl RelayAddress::httpUrl(const QString &pathAndQuery) const
{
    return urlFor(secure ? QStringLiteral("https") : QStringLiteral("http"), *this, pathAndQuery);
}

QUrl RelayAddress::webSocketUrl(const QString &pathAndQuery) const
{
    return urlFor(secure ? QStringLiteral("wss") : QStringLiteral("ws"), *this, pathAndQuery);
}

QString RelayAddress::toString() const
{
    // IPv6 hosts are bracketed again so the text parses back. The plain form has no scheme, so
    // parse reads it back as not secure.
    const QString shownHost =
        host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return (secure ? QStringLiteral("https://") : QString()) + shownHost + QLatin1Char(':') + QString::number(port);
}

QString requestTarget(const QUrl &url)
{
    QString target = url.path(QUrl::FullyEncoded);
    // An empty path, as in a URL without one, becomes "/", so the target is never empty.
    if (target.isEmpty()) {
        target = QStringLiteral("/");
    }
    if (url.hasQuery()) {
        target += QLatin1Char('?') + url.query(QUrl::FullyEncoded);
    }
    return target;
}

} // namespace corvane
