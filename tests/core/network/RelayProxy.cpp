/*
 * Passes bytes between a test client and the relay, pairing each accepted client socket with its
 * own new relay socket in a Link keyed by the client socket. fromClient cuts the client's bytes
 * into whole requests by head and Content-Length, answers a refused request itself, and marks a
 * link whose next answer is to be lost. Once a request with an Upgrade header has passed, the link
 * turns raw and bytes go through unparsed. fromRelay forwards the relay's bytes, or on a marked
 * link swaps them for a 502 and closes both sides.
 */
#include "RelayProxy.h"

#include <QTcpSocket>

namespace corvane::test {
namespace {

// "METHOD target" of a request head, and its body's length.
struct Head {
    // Kept in the same "METHOD target" form that loseAnswers, refuse and passed build, so a plain
    // comparison matches them.
    QByteArray request;
    qsizetype bodyLength = 0;
    bool upgrade = false;
};

// Example: a head "POST /send HTTP/1.1\r\nContent-Length: 12" gives request "POST /send" and
// bodyLength 12. Lines split on '\n' keep their '\r', which trimmed() removes. A line without a
// colon, or one that starts with it, is skipped, and an Upgrade header of any value sets upgrade.
Head readHead(const QByteArray &head)
{
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    Head out;
    out.request = requestLine.value(0) + ' ' + requestLine.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon <= 0) {
            continue;
        }
        const QByteArray name = lines[i].left(colon).trimmed().toLower();
        const QByteArray value = lines[i].mid(colon + 1).trimmed();
        if (name == "content-length") {
            out.bodyLength = value.toLongLong();
        } else if (name == "upgrade") {
            out.upgrade = true;
        }
    }
    return out;
}

} // namespace

// Listens on a free loopback port and drains every pending connection on each signal, since one
// signal can stand for several of them.
RelayProxy::RelayProxy(quint16 relayPort) : m_relayPort(relayPort)
{
    m_server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *client = m_server.nextPendingConnection()) {
            accept(client);
        }
    });
}

// The sockets are children of the proxy, so their signals are cut here first and no close lambda
// can run against the proxy while it is being torn down.
RelayProxy::~RelayProxy()
{
    for (const Link &link : std::as_const(m_links)) {
        link.relay->disconnect(this);
        link.client->disconnect(this);
    }
}

RelayAddress RelayProxy::address() const
{
    return RelayAddress{QStringLiteral("127.0.0.1"), m_server.serverPort()};
}

// Only one lose rule is kept; a new call replaces the previous request and its remaining count.
void RelayProxy::loseAnswers(const QByteArray &method, const QByteArray &target, int count)
{
    m_loseRequest = method + ' ' + target;
    m_toLose = count;
}

void RelayProxy::refuse(const QByteArray &method, const QByteArray &target)
{
    m_refuseRequest = method + ' ' + target;
}

// The lambdas look the link up by the client pointer. close() cuts these connections before it
// erases the link, so m_links[client] is never reached after the entry is gone and cannot recreate
// it.
void RelayProxy::accept(QTcpSocket *client)
{
    client->setParent(this);
    auto *relay = new QTcpSocket(this);
    Link link;
    link.client = client;
    link.relay = relay;
    m_links.insert(client, link);
    QObject::connect(client, &QTcpSocket::readyRead, this, [this, client] { fromClient(m_links[client]); });
    QObject::connect(relay, &QTcpSocket::readyRead, this, [this, client] { fromRelay(m_links[client]); });
    QObject::connect(client, &QTcpSocket::disconnected, this, [this, client] { close(client); });
    QObject::connect(relay, &QTcpSocket::disconnected, this, [this, client] { close(client); });
    relay->connectToHost(QHostAddress::LocalHost, m_relayPort);
}

// Both sockets' disconnected signals lead here, so a second call finds no entry and returns. The
// link is copied before the erase because its pointers are still needed.
void RelayProxy::close(QTcpSocket *client)
{
    const auto found = m_links.find(client);
    if (found == m_links.end()) {
        return;
    }
    Link link = *found;
    m_links.erase(found);
    link.relay->disconnect(this);
    link.client->disconnect(this);
    // What was written to either side still goes before the close.
    for (QTcpSocket *socket : {link.relay, link.client}) {
        // A socket that is already unconnected can go at once; the others are deleted only when
        // their disconnect finishes.
        if (socket->state() == QAbstractSocket::UnconnectedState) {
            socket->deleteLater();
        } else {
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            socket->disconnectFromHost();
        }
    }
}

// One read may hold several requests or only part of one. For example, with the head ending at
// byte 40 and a 12-byte body, nothing is taken until 56 bytes are pending, and the loop then goes
// on to any request after it.
void RelayProxy::fromClient(Link &link)
{
    link.pending += link.client->readAll();
    while (!link.raw) {
        const qsizetype headEnd = link.pending.indexOf("\r\n\r\n");
        if (headEnd < 0) {
            return;
        }
        const Head head = readHead(link.pending.left(headEnd));
        const qsizetype size = headEnd + 4 + head.bodyLength;
        if (link.pending.size() < size) {
            return;
        }
        const QByteArray request = link.pending.left(size);
        link.pending.remove(0, size);
        // A refused request is consumed here and never reaches the relay or the passed counts.
        if (head.request == m_refuseRequest) {
            ++m_refused;
            const QByteArray body = R"({"error":"not found"})";
            link.client->write("HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: " +
                               QByteArray::number(body.size()) + "\r\n\r\n" + body);
            continue;
        }
        // The mark stays on the link until the relay answers, and each marking uses up one of the
        // counts set by loseAnswers.
        if (head.request == m_loseRequest && m_toLose > 0) {
            --m_toLose;
            link.loseNext = true;
        }
        ++m_passed[head.request];
        // After an upgrade request the loop ends, and the bytes already behind it, such as early
        // WebSocket frames, are sent on unparsed below.
        link.raw = head.upgrade;
        link.relay->write(request);
    }
    // Reached only once the link is raw, since every other way out of the loop returns.
    link.relay->write(std::exchange(link.pending, {}));
}

// Whatever one read returns counts as the whole answer; it is not checked to be a complete HTTP
// response.
void RelayProxy::fromRelay(Link &link)
{
    const QByteArray answer = link.relay->readAll();
    if (!link.loseNext) {
        link.client->write(answer);
        return;
    }
    // The relay has acted and answered; the answer goes no further.
    ++m_lost;
    link.client->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    close(link.client);
}

} // namespace corvane::test
