/*
 * Serves WebSocket connections on a loopback port for tests, and answers the plain HTTP challenge
 * GET on the same port. One QTcpServer accepts every connection; route() peeks at the request head
 * and either answers the challenge itself or hands the socket to a QWebSocketServer that never
 * listens on its own and only performs the upgrade. Each accepted WebSocket is recorded in
 * _sockets and requestedUrls, counted, and sent the greeting frames.
 */
#include "FrameServer.h"

namespace corvane::test {

FrameServer::FrameServer() : _server(QStringLiteral("frames"), QWebSocketServer::NonSecureMode)
{
    // Port 0 lets the system pick a free port, which address() reports.
    _listener.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&_listener, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = _listener.nextPendingConnection()) {
            socket->setParent(this);
            QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { route(socket); });
        }
    });
    QObject::connect(&_server, &QWebSocketServer::newConnection, this, [this] {
        while (QWebSocket *socket = _server.nextPendingConnection()) {
            socket->setParent(this);
            requestedUrls.append(socket->requestUrl());
            _sockets.append(socket);
            ++_connections;
            QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
            for (const QString &frame : greeting) {
                socket->sendTextMessage(frame);
            }
        }
    });
}

// A plain GET of the challenge gets one; anything else is the WebSocket's.
void FrameServer::route(QTcpSocket *socket)
{
    // peek leaves the bytes in the socket, so the WebSocket server still reads the whole upgrade
    // request after the handover.
    const QByteArray head = socket->peek(8192);
    if (!head.contains("\r\n\r\n")) {
        return; // wait for the whole head
    }
    // Once routed, later data on this socket must not reach route() again.
    QObject::disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    if (head.startsWith("GET /ws/challenge ")) {
        socket->readAll();
        const QByteArray body = R"({"status":"ok","challenge":"00112233"})";
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\n\r\n" + body);
        socket->disconnectFromHost();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        return;
    }
    // The parent is cleared because handleConnection gives ownership of the socket to the
    // WebSocket server.
    socket->setParent(nullptr);
    _server.handleConnection(socket);
}

RelayAddress FrameServer::address() const
{
    return RelayAddress{QStringLiteral("127.0.0.1"), _listener.serverPort()};
}

QWebSocket *FrameServer::latest() const
{
    // Searched newest first; QPointer entries turn null once a closed socket is deleted, and such
    // entries are skipped.
    for (auto it = _sockets.crbegin(); it != _sockets.crend(); ++it) {
        if (*it && (*it)->state() == QAbstractSocket::ConnectedState) {
            return *it;
        }
    }
    return nullptr;
}

} // namespace corvane::test
