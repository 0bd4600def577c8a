// The WebSocket side of RelayClient: opening, frames, losses and the
// reconnect timer.
#include "network/RelayClient.h"
#include "protocol/Frames.h"

#include "logging/Log.h"
#include "network/RelayError.h"
#include "protocol/Routes.h"

#include <QCoroSignal>
#include <QTimer>

namespace corvane {
namespace {

using protocol::Json;

// Gives the field as log text. A string comes without its quotes, and any other JSON value comes
// as its dump, so 42 gives "42" and an object gives its JSON text. An absent key gives "null",
// which reads the same as a JSON null.
QString shownValue(const Json &object, const char *key)
{
    auto it = object.find(key);
    if (it == object.end()) {
        return QStringLiteral("null");
    }
    return it->is_string() ? QString::fromStdString(it->get<std::string>())
                           : QString::fromStdString(it->dump());
}

// Converts milliseconds to seconds for the log. For example, 2500 ms gives "2.5" and 3000 ms gives
// "3".
QString secondsText(std::chrono::milliseconds delay)
{
    return QString::number(static_cast<double>(delay.count()) / 1000.0);
}

} // namespace

// The signal is queued, so listeners get it from the event loop after the current handler has
// finished changing state. States queued one after another arrive in the order they were sent.
void RelayClient::sendConnectionState(bool connected)
{
    QMetaObject::invokeMethod(
        this, [this, connected] { Q_EMIT connectionState(connected); }, Qt::QueuedConnection);
}

// Each call takes a new generation number and compares it after every co_await. A coroutine that a
// later connect() or disconnect() has overtaken therefore stops without touching shared state. The
// path is: fetch a challenge over HTTP, build the signed upgrade request, open a RelayConnection,
// wait for it to settle, then hand the open connection to listen().
QCoro::Task<void> RelayClient::connect(QString userId)
{
    _currentUserId = userId;
    _wanted = true;
    const quint64 generation = ++_connectGeneration;
    // This attempt replaces whatever was open, opening or waiting to retry;
    // should it fail, it arms its own retry.
    abandonOpening();
    retire(_relaySocket);
    _relaySocket = nullptr;
    cancelReconnectTimer();
    // An empty id reports the loss but does not call connectFailed(), so no retry is armed for it.
    if (userId.isEmpty()) {
        _log(QStringLiteral("ERROR: empty user_id"));
        _isConnected = false;
        sendConnectionState(false);
        co_return;
    }
    _log(QStringLiteral("Connecting WebSocket for user=") + userId + QStringLiteral(" ..."));

    // The upgrade names a one-use challenge from the relay and is signed
    // with it, so a recorded upgrade cannot be played again.
    QString challenge;
    try {
        const QString path = QString::fromLatin1(protocol::route::kWebSocketChallenge.data(),
                                                 static_cast<qsizetype>(protocol::route::kWebSocketChallenge.size()));
        // This may throw RelayError, TorProxyUnreachable or a JSON parse error; the handlers below
        // catch all of them.
        const Json answer = co_await _http.get(_options.relay.httpUrl(path));
        // A JSON answer that is not an object is treated like one without a challenge.
        auto it = answer.is_object() ? answer.find("challenge") : answer.end();
        if (it == answer.end() || !it->is_string()) {
            throw std::runtime_error("the relay sent no WebSocket challenge");
        }
        challenge = QString::fromStdString(it->get<std::string>());
    } catch (const TorProxyUnreachable &e) {
        if (generation == _connectGeneration) {
            setConnectionProblem(QString::fromUtf8(e.what()));
            connectFailed(userId, QString::fromUtf8(e.what()));
        }
        co_return;
    } catch (const std::exception &e) {
        if (generation == _connectGeneration) {
            setConnectionProblem({}); // the proxy answers, if there is one
            connectFailed(userId, QString::fromUtf8(e.what()));
        }
        co_return;
    }
    if (generation != _connectGeneration) {
        co_return; // a later connect() or disconnect() took over meanwhile
    }

    RelayConnection *connection = nullptr;
    try {
        const QString path = QString::fromLatin1(protocol::route::kWebSocket.data(),
                                                 static_cast<qsizetype>(protocol::route::kWebSocket.size()));
        const QUrl url = _options.relay.webSocketUrl(path + QStringLiteral("?user_id=") + userId +
                                                     QStringLiteral("&challenge=") + challenge +
                                                     QStringLiteral("&receipt_acks=1&") +
                                                     QLatin1String(protocol::kCaughtUpParameter.data(), qsizetype(protocol::kCaughtUpParameter.size())) +
                                                     QStringLiteral("=1"));
        QNetworkRequest request(url);
        _http.applyTls(request);
        // The upgrade is signed as a GET with an empty body over the full URL, the same way
        // RelayHttp signs its own requests.
        _http.authorize(request, QStringLiteral("GET"), url, QByteArray());
        connection = new RelayConnection(request, _options.transferTimeout, _options.torProxy, this);
    } catch (const std::exception &e) {
        // Nothing suspends between the generation check above and here, so this attempt is still
        // the current one and may report.
        connectFailed(userId, QString::fromUtf8(e.what()));
        co_return;
    }
    // This is recorded so that a later connect() or disconnect() can abort the opening through
    // abandonOpening() while this coroutine waits.
    _openingSocket = connection;
    connection->open();
    // open() can settle before it returns. Waiting for settled() after that would wait forever, so
    // the wait happens only if the opening is still pending.
    if (!connection->isSettled()) {
        co_await qCoro(connection, &RelayConnection::settled);
    }

    // The connection is deleted here and not in abandonOpening(), because this coroutine still
    // holds the pointer and resumes on its settled() signal.
    if (generation != _connectGeneration) {
        // A later connect() or disconnect() took over while this one opened.
        connection->abort();
        connection->deleteLater();
        co_return;
    }
    _openingSocket = nullptr;
    if (!connection->wasOpened()) {
        const QString error = connection->openError();
        // Only a failure at the Tor proxy becomes the connection problem; any other opening error
        // clears it.
        setConnectionProblem(connection->proxyUnreachable() ? error : QString());
        connection->deleteLater();
        connectFailed(userId, error);
        co_return;
    }
    // The state is set before listen() releases the held frames, so their handlers already see a
    // connected client.
    _relaySocket = connection;
    _isConnected = true;
    _isReconnecting = false;
    setConnectionProblem({});
    sendConnectionState(true);
    _log(QStringLiteral("WebSocket connected for user=") + userId);
    listen(connection, userId);
    // An ended() emitted before listen() connected its handler was never seen. Released frames are
    // also handled synchronously. Checking the stage here catches a close that happened in either
    // window.
    if (!connection->isOpen()) {
        // It ended between opening and this point.
        handleEnd(connection, userId);
    }
}

// _reconnect() ignores this when a retry is already pending, so repeated failures arm a single
// timer.
void RelayClient::connectFailed(const QString &userId, const QString &error)
{
    _log(QStringLiteral("ERROR: connect failed: ") + error);
    _isConnected = false;
    sendConnectionState(false);
    _reconnect(userId);
}

// Every handler is connected before release() hands on the held frames, so none is lost. The
// lambdas capture this connection and its userId, so a later change of _currentUserId does not
// redirect them.
void RelayClient::listen(RelayConnection *connection, const QString &userId)
{
    QObject::connect(connection, &RelayConnection::textFrame, this, &RelayClient::handleText);
    QObject::connect(connection, &RelayConnection::binaryFrame, this,
                     [this] { _log(QStringLiteral("ERROR: malformed message: binary frame")); });
    QObject::connect(
        connection, &RelayConnection::errorOccurred, this,
        [this, connection, userId](const QString &error) { handleError(connection, userId, error); });
    QObject::connect(connection, &RelayConnection::ended, this,
                     [this, connection, userId] { handleEnd(connection, userId); });
    connection->release();
}

// Each text frame must be a JSON object. The caught-up marker becomes caughtUp(), and every other
// object becomes messages(). Both are emitted queued, so they keep their arrival order.
void RelayClient::handleText(const QString &text)
{
    try {
        Json frame = Json::parse(text.toStdString());
        if (!frame.is_object()) {
            _log(QStringLiteral("ERROR: malformed message: frame is not a JSON object"));
            return;
        }
        if (protocol::frameKind(frame) == protocol::FrameKind::caughtUp) {
            _log(QStringLiteral("Caught up with the frames stored on the relay"));
            // In turn with the frames before it.
            QMetaObject::invokeMethod(this, [this] { Q_EMIT caughtUp(); }, Qt::QueuedConnection);
            return;
        }
        // Only the id and the sender are logged, not the rest of the frame.
        _log(QStringLiteral("Received message: id=") + loggable(shownValue(frame, "id")) +
             QStringLiteral(", sender=") + loggable(shownValue(frame, "sender_pk"), 12));
        QMetaObject::invokeMethod(
            this, [this, frame = std::move(frame)] { Q_EMIT messages(frame); }, Qt::QueuedConnection);
    } catch (const Json::parse_error &e) {
        // The parser's own message quotes what it read, which may be message text.
        _log(QStringLiteral("ERROR: malformed message: invalid JSON at byte ") + QString::number(e.byte));
    } catch (const std::exception &e) {
        _log(QStringLiteral("ERROR: malformed message: ") + QString::fromUtf8(e.what()));
    }
}

// The connection is not deleted and _relaySocket is not cleared here; that happens when ended()
// reaches handleEnd(). The retry armed here makes the one in handleEnd() a no-op.
void RelayClient::handleError(RelayConnection *connection, const QString &userId, const QString &error)
{
    _log(QStringLiteral("WebSocket error for user=") + userId + QStringLiteral(": ") + error);
    _isConnected = false;
    sendConnectionState(false);
    // disconnect() and retire() set closedOnPurpose, so those losses arm nothing.
    if (!connection->closedOnPurpose) {
        _reconnect(userId);
    }
}

void RelayClient::handleEnd(RelayConnection *connection, const QString &userId)
{
    _log(QStringLiteral("WebSocket closed for user=") + userId);
    _isConnected = false;
    sendConnectionState(false);
    // A newer connection may already have replaced this one, so the field is cleared only when it
    // still points here.
    if (_relaySocket == connection) {
        _relaySocket = nullptr;
    }
    // The connection is cut off from every slot of this client before deleteLater(), so no queued
    // frame or signal reaches a handler afterwards.
    QObject::disconnect(connection, nullptr, this, nullptr);
    connection->deleteLater();
    if (!connection->closedOnPurpose) {
        _reconnect(userId);
    }
}

// At most one retry timer is pending at a time, and every retry waits the same reconnectDelay. The
// guard makes errors, ends and failures that come close together schedule only once.
void RelayClient::_reconnect(const QString &userId)
{
    if (_isReconnecting || _isConnected) {
        return;
    }
    _isReconnecting = true;
    _log(QStringLiteral("Scheduling reconnect in ") + secondsText(_options.reconnectDelay) +
         QStringLiteral("s for user=") + userId);
    cancelReconnectTimer();
    // This is set again because cancelReconnectTimer() has just cleared it.
    _isReconnecting = true;
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setInterval(_options.reconnectDelay);
    QObject::connect(timer, &QTimer::timeout, this, [this, timer, userId] {
        timer->deleteLater();
        // A timer that is no longer the current one does nothing.
        if (_reconnectTimer != timer) {
            return;
        }
        _reconnectTimer = nullptr;
        _isReconnecting = false;
        if (_isConnected) {
            return;
        }
        // A retry armed for one user does not reconnect after the current user has changed.
        if (_currentUserId == userId) {
            _log(QStringLiteral("Reconnecting..."));
            // The returned task is not awaited: the coroutine runs up to its first suspension now,
            // and the event loop resumes the rest.
            connect(userId); // runs on by itself; failures arm the next attempt
        }
    });
    _reconnectTimer = timer;
    timer->start();
}

void RelayClient::cancelReconnectTimer()
{
    // The timer is stopped before deleteLater() so it cannot fire in the meantime. Clearing
    // _isReconnecting lets _reconnect() arm a new timer.
    if (_reconnectTimer) {
        _reconnectTimer->stop();
        _reconnectTimer->deleteLater();
        _reconnectTimer = nullptr;
    }
    _isReconnecting = false;
}

// The generation is bumped before abandonOpening(). The abort settles the opening at once and
// resumes the waiting connect(), which must already see that it has been overtaken so that it only
// deletes the connection.
void RelayClient::disconnect()
{
    _log(QStringLiteral("Disconnecting"));
    _wanted = false;
    ++_connectGeneration;
    cancelReconnectTimer();
    abandonOpening();
    if (_relaySocket) {
        // Its end notice still reports the loss, but arms nothing.
        _relaySocket->closedOnPurpose = true;
        _relaySocket->close();
    }
    _isConnected = false;
    sendConnectionState(false);
}

// Closes a replaced connection without it reaching this client. Its slots are disconnected first,
// so its end never runs handleEnd() against newer state. An open connection deletes itself on
// ended(), which close() brings about even if the relay stalls. Any other connection is deleted
// later right away.
void RelayClient::retire(RelayConnection *connection)
{
    if (!connection) {
        return;
    }
    QObject::disconnect(connection, nullptr, this, nullptr);
    connection->closedOnPurpose = true;
    if (connection->isOpen()) {
        QObject::connect(connection, &RelayConnection::ended, connection, &QObject::deleteLater);
        connection->close();
    } else {
        connection->deleteLater();
    }
}

// abort() settles an opening as failed before returning. The connect() waiting on it resumes, sees
// the newer generation and deletes the connection, so nothing is deleted here.
void RelayClient::abandonOpening()
{
    if (_openingSocket) {
        _openingSocket->abort();
        _openingSocket = nullptr;
    }
}

} // namespace corvane
