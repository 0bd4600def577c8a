/*
 * Records HTTP requests arriving on a loopback port and answers each with a canned reply chosen by
 * target prefix. onReadyRead buffers bytes per socket until a whole request (head plus
 * Content-Length body) is in, appends it to requests, then leaves it unanswered (hang), holds it
 * in _held until release(), or replies at once. Every reply closes the connection, and a
 * disconnect drops that socket's buffer and any held entry for it.
 */
#include "HttpCatcher.h"

#include <QTcpSocket>

#include <utility>

namespace corvane::test {

HttpCatcher::HttpCatcher()
{
    _server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = _server.nextPendingConnection()) {
            socket->setParent(this);
            QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
            QObject::connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                _buffers.remove(socket);
                // Dropping held entries here keeps release() from writing to a socket that is
                // being deleted.
                _held.removeIf([socket](const auto &held) { return held.first == socket; });
                socket->deleteLater();
            });
        }
    });
}

RelayAddress HttpCatcher::address() const
{
    return RelayAddress{QStringLiteral("127.0.0.1"), _server.serverPort()};
}

void HttpCatcher::onReadyRead(QTcpSocket *socket)
{
    // A request may arrive over several reads; the buffer keeps the partial bytes between calls.
    QByteArray &buffer = _buffers[socket];
    buffer += socket->readAll();
    for (;;) {
        const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0) {
            return;
        }
        const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
        CaughtRequest request;
        // For "POST /ack HTTP/1.1" the method is POST and the target /ack.
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0) {
                request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                       lines[i].mid(colon + 1).trimmed());
            }
        }
        // A missing Content-Length gives an empty value and so a length of 0, a request without
        // body.
        const qsizetype length = request.header("content-length").toLongLong();
        // Example: a head ending at offset 100 with length 20 needs 124 bytes; fewer means waiting
        // for the next read.
        if (buffer.size() < headEnd + 4 + length) {
            return;
        }
        request.body = buffer.mid(headEnd + 4, length);
        buffer.remove(0, headEnd + 4 + length);
        request.arrived = std::chrono::steady_clock::now();
        requests.append(request);
        if (answerTo(request.target).hang) {
            // A hung request gets no reply, so the loop goes on to any further request already
            // buffered on the same socket.
            continue;
        }
        if (!holdTarget.isEmpty() && request.target.startsWith(holdTarget)) {
            _held.append({socket, request.target});
            // At most one request per connection is answered or held, since every reply closes the
            // connection.
            return;
        }
        reply(socket, request.target);
        return;
    }
}

void HttpCatcher::release()
{
    // exchange empties _held before the loop, so replies go out with the answers set at release
    // time and the list is not changed while it is walked.
    for (const auto &[socket, target] : std::exchange(_held, {})) {
        reply(socket, target);
    }
}

const CannedAnswer &HttpCatcher::answerTo(const QByteArray &target) const
{
    // The first matching prefix wins, so the order of answersFor matters.
    for (const auto &[prefix, canned] : answersFor) {
        if (target.startsWith(prefix)) {
            return canned;
        }
    }
    return answer;
}

void HttpCatcher::reply(QTcpSocket *socket, const QByteArray &target)
{
    const CannedAnswer &canned = answerTo(target);
    QByteArray reply = "HTTP/1.1 " + QByteArray::number(canned.status) + " Canned\r\n";
    reply += "Content-Type: application/json\r\n";
    reply += "Content-Length: " + QByteArray::number(canned.body.size()) + "\r\n";
    reply += "Connection: close\r\n\r\n";
    reply += canned.body;
    socket->write(reply);
    socket->disconnectFromHost();
}

} // namespace corvane::test
