#pragma once

#include "network/RelayAddress.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTcpServer>
#include <QWebSocket>
#include <QWebSocketServer>

namespace corvane::test {

// A WebSocket server on a loopback port that pushes whatever a test tells it,
// including frames no relay would send. It hands out the challenge a client
// fetches before its upgrade, as the relay does.
class FrameServer : public QObject {
    Q_OBJECT

public:
    FrameServer();

    RelayAddress address() const;
    int connectionCount() const { return _connections; }
    // The newest socket still open, or null.
    QWebSocket *latest() const;
    QList<QUrl> requestedUrls;
    // Sent to every new connection as soon as it is accepted.
    QStringList greeting;

private:
    void route(QTcpSocket *socket);

    QTcpServer _listener;
    QWebSocketServer _server;
    QList<QPointer<QWebSocket>> _sockets;
    int _connections = 0;
};

} // namespace corvane::test
