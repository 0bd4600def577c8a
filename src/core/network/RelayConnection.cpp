/*
 * Wraps one QWebSocket in a small stage machine (idle, opening, open, closed) driven by the
 * socket's signals and two timers. While opening, every outcome (connected, error, disconnect, the
 * open timeout, abort) goes through settle(), and each path first checks that the stage is still
 * opening, so only the first one counts. After opening, socket errors become errorOccurred and the
 * disconnect becomes ended. Text and binary frames are buffered in arrival order until release()
 * replays them, and from then on they are emitted directly.
 */
#include "network/RelayConnection.h"

namespace corvane {
namespace {

// These are the errors that come from the proxy hop. Only these, and only when a Tor proxy is set,
// mark an opening as failed at the proxy.
bool isProxyError(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ProxyAuthenticationRequiredError:
    case QAbstractSocket::ProxyConnectionRefusedError:
    case QAbstractSocket::ProxyConnectionClosedError:
    case QAbstractSocket::ProxyConnectionTimeoutError:
    case QAbstractSocket::ProxyNotFoundError:
    case QAbstractSocket::ProxyProtocolError:
        return true;
    default:
        return false;
    }
}

} // namespace

RelayConnection::RelayConnection(QNetworkRequest request, std::chrono::milliseconds openTimeout,
                                 std::optional<TorProxy> torProxy, QObject *parent)
    : QObject(parent), _request(std::move(request)), _torProxy(std::move(torProxy))
{
    if (_torProxy) {
        _socket.setProxy(_torProxy->networkProxy());
    }
    // The request's TLS settings (pinned ones, if set by applyTls) are copied to the socket only
    // for wss URLs.
    if (_request.url().scheme() == QLatin1String("wss")) {
        _socket.setSslConfiguration(_request.sslConfiguration());
    }
    _openTimer.setSingleShot(true);
    _openTimer.setInterval(openTimeout);
    QObject::connect(&_openTimer, &QTimer::timeout, this, [this] {
        if (_stage == Stage::opening) {
            // The opening is settled before the abort, so the error and disconnected signals the
            // abort causes find the stage already closed and do nothing.
            settle(false, QStringLiteral("no answer in time"));
            _socket.abort();
        }
    });
    _closeTimer.setSingleShot(true);
    _closeTimer.setInterval(std::chrono::seconds(5));
    // If the relay does not finish the close handshake within five seconds, the abort forces the
    // disconnect, and that emits ended().
    QObject::connect(&_closeTimer, &QTimer::timeout, this, [this] { _socket.abort(); });
    QObject::connect(&_socket, &QWebSocket::connected, this, [this] {
        if (_stage == Stage::opening) {
            settle(true);
        }
    });
    QObject::connect(&_socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
                     [this](QAbstractSocket::SocketError error) {
                         if (_stage == Stage::opening && _torProxy && isProxyError(error)) {
                             _proxyUnreachable = true;
                             settle(false, _torProxy->unreachableText());
                         } else if (_stage == Stage::opening) {
                             settle(false, _socket.errorString());
                         } else if (_stage == Stage::open) {
                             Q_EMIT errorOccurred(_socket.errorString());
                         }
                     });
    QObject::connect(&_socket, &QWebSocket::disconnected, this, [this] {
        if (_stage == Stage::opening) {
            // A disconnect while opening may carry no error text, so a fixed reason stands in for
            // it.
            settle(false, _socket.errorString().isEmpty() ? QStringLiteral("connection closed while opening")
                                                          : _socket.errorString());
        } else if (_stage == Stage::open) {
            _stage = Stage::closed;
            _closeTimer.stop();
            Q_EMIT ended();
        }
    });
    QObject::connect(&_socket, &QWebSocket::textMessageReceived, this, &RelayConnection::onText);
    QObject::connect(&_socket, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray &) {
        if (_holding) {
            _held.append(std::nullopt);
        } else {
            Q_EMIT binaryFrame();
        }
    });
}

void RelayConnection::open()
{
    // Only the first call opens; later calls are ignored, so a connection cannot be reopened.
    if (_stage != Stage::idle) {
        return;
    }
    _stage = Stage::opening;
    _openTimer.start();
    _socket.open(_request);
}

void RelayConnection::settle(bool opened, const QString &error)
{
    _openTimer.stop();
    // The stage is set before settled() is emitted, so a slot that reads isSettled() or isOpen()
    // sees the outcome.
    _stage = opened ? Stage::open : Stage::closed;
    _opened = opened;
    _openError = error;
    Q_EMIT settled();
}

void RelayConnection::onText(const QString &text)
{
    if (_holding) {
        _held.append(text);
    } else {
        Q_EMIT textFrame(text);
    }
}

void RelayConnection::release()
{
    _holding = false;
    // Holding is switched off and the buffer is taken out before anything is emitted. The replay
    // keeps arrival order, and later frames go straight out.
    const auto held = std::exchange(_held, {});
    for (const auto &frame : held) {
        if (frame) {
            Q_EMIT textFrame(*frame);
        } else {
            Q_EMIT binaryFrame();
        }
    }
}

void RelayConnection::close()
{
    // Closing during the opening abandons it. An open connection arms the close timer. On an idle
    // or closed socket the call only passes close() to the socket.
    if (_stage == Stage::opening) {
        abort();
        return;
    }
    if (_stage == Stage::open) {
        _closeTimer.start();
    }
    _socket.close();
}

void RelayConnection::abort()
{
    if (_stage == Stage::opening) {
        settle(false, QStringLiteral("connection attempt abandoned"));
    }
    _socket.abort();
}

} // namespace corvane
