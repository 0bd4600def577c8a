#include "FrameServer.h"

namespace corvane::test {

FrameServer::FrameServer() : _server(QStringLiteral("frames"), QWebSocketServer::NonSecureMode)
{
    _server.listen(QHostAddress::LocalHost, 0);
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

RelayAddress FrameServer::address() const
{
    return RelayAddress{QStringLiteral("127.0.0.1"), _server.serverPort()};
}

QWebSocket *FrameServer::latest() const
{
    for (auto it = _sockets.crbegin(); it != _sockets.crend(); ++it) {
        if (*it && (*it)->state() == QAbstractSocket::ConnectedState) {
            return *it;
        }
    }
    return nullptr;
}

} // namespace corvane::test
