/*
 * Serves SOCKS5 on loopback with no authentication: each accepted client gets a Tunnel that moves
 * through greeting, request, connecting and open over a buffer of the client's bytes. Every
 * request is appended to the server's list as it was asked before it is resolved, and a host name
 * leads only to the loopback port that names maps it to. Once the upstream socket connects, bytes
 * are piped both ways and either side closing closes the other. ConnectionCounter, by contrast,
 * counts each connection and aborts it at once.
 */
#include "Socks5Server.h"

#include <QHostAddress>
#include <QPointer>
#include <QtEndian>
#include <QTcpSocket>

namespace corvane::test {
namespace {

// One client of the proxy: greeting, request, then a tunnel.
class Tunnel : public QObject {
public:
    // The tunnel is a child of the client socket, which deletes itself on disconnect and takes the
    // tunnel and its upstream socket with it.
    Tunnel(QTcpSocket *client, Socks5Server &server, QList<Socks5Server::Connect> &record)
        : QObject(client), m_client(client), m_server(server), m_record(record)
    {
        connect(client, &QTcpSocket::readyRead, this, [this] { onClientData(); });
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
    }

private:
    enum class Stage { greeting, request, connecting, open };

    void onClientData()
    {
        m_buffer += m_client->readAll();
        // The greeting is the version, a method count and that many methods; for example 05 01 00
        // is 2 + 1 bytes. The offered methods are not checked, and the reply always picks no
        // authentication.
        if (m_stage == Stage::greeting && m_buffer.size() >= 2 && m_buffer.size() >= 2 + quint8(m_buffer[1])) {
            m_buffer.remove(0, 2 + quint8(m_buffer[1]));
            m_client->write(QByteArray::fromHex("0500")); // version 5, no authentication
            m_stage = Stage::request;
        }
        // Checked within the same call, so a greeting and a request that arrive in one read are
        // both handled.
        if (m_stage == Stage::request) {
            readRequest();
        }
        // Bytes that arrive before the upstream connects stay buffered and are flushed by the
        // connected handler.
        if (m_stage == Stage::open && !m_buffer.isEmpty() && m_upstream) {
            m_upstream->write(m_buffer);
            m_buffer.clear();
        }
    }

    // A request is version, command, reserved, address type, address, then a two-byte port; the
    // command is not checked. A 7-character host name needs 5 + 7 + 2 = 14 bytes with the port at
    // offset 12, and an IPv4 request needs 10 bytes with the port at offset 8.
    void readRequest()
    {
        if (m_buffer.size() < 5) {
            return;
        }
        const quint8 kind = quint8(m_buffer[3]);
        Socks5Server::Connect request;
        qsizetype at = 4;
        if (kind == 3) { // a host name
            const int length = quint8(m_buffer[4]);
            if (m_buffer.size() < 5 + length + 2) {
                return;
            }
            request.byName = true;
            request.host = QString::fromLatin1(m_buffer.mid(5, length));
            at = 5 + length;
        } else if (kind == 1) { // IPv4
            if (m_buffer.size() < 10) {
                return;
            }
            request.host = QHostAddress(qFromBigEndian<quint32>(m_buffer.constData() + 4)).toString();
            at = 8;
        } else {
            // Any other address type, IPv6 among them, gets reply code 08 (address type not
            // supported) and the client is dropped.
            m_client->write(QByteArray::fromHex("05080001000000000000"));
            m_client->disconnectFromHost();
            return;
        }
        request.port = qFromBigEndian<quint16>(m_buffer.constData() + at);
        m_buffer.remove(0, at + 2);
        // Recorded before the name is looked up, so a name the proxy refuses still shows in
        // connects().
        m_record.append(request);
        m_stage = Stage::connecting;

        quint16 port = request.port;
        QString host = request.host;
        // Only names go through the table; an IPv4 request is dialled at the address as given.
        if (request.byName) {
            if (!m_server.names.contains(request.host)) {
                m_client->write(QByteArray::fromHex("05040001000000000000")); // host unreachable
                m_client->disconnectFromHost();
                return;
            }
            host = QStringLiteral("127.0.0.1");
            port = m_server.names.value(request.host);
        }
        m_upstream = new QTcpSocket(this);
        connect(m_upstream, &QTcpSocket::connected, this, [this] {
            m_client->write(QByteArray::fromHex("05000001000000000000"));
            m_stage = Stage::open;
            if (!m_buffer.isEmpty()) {
                m_upstream->write(std::exchange(m_buffer, {}));
            }
        });
        connect(m_upstream, &QTcpSocket::readyRead, this, [this] { m_client->write(m_upstream->readAll()); });
        connect(m_upstream, &QTcpSocket::disconnected, this, [this] { m_client->disconnectFromHost(); });
        // Only a failure while still connecting gets the refused reply; after that the client is
        // only closed.
        connect(m_upstream, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
            if (m_stage == Stage::connecting) {
                m_client->write(QByteArray::fromHex("05050001000000000000")); // refused
            }
            m_client->disconnectFromHost();
        });
        connect(m_client, &QTcpSocket::disconnected, m_upstream, &QTcpSocket::disconnectFromHost);
        m_upstream->connectToHost(QHostAddress(host), port);
    }

    QTcpSocket *m_client;
    Socks5Server &m_server;
    QList<Socks5Server::Connect> &m_record;
    QPointer<QTcpSocket> m_upstream;
    QByteArray m_buffer;
    Stage m_stage = Stage::greeting;
};

} // namespace

// UniqueConnection keeps a second start() after stop() from connecting accept twice. m_port starts
// at 0, so the first start takes a free port, and a restart listens on that same port again.
bool Socks5Server::start()
{
    connect(&m_server, &QTcpServer::newConnection, this, &Socks5Server::accept, Qt::UniqueConnection);
    if (!m_server.listen(QHostAddress::LocalHost, m_port)) {
        return false;
    }
    m_port = m_server.serverPort();
    return true;
}

// QTcpServer makes each accepted socket its child, so this finds every client socket and aborts
// it, and its tunnel and upstream go with it.
void Socks5Server::stop()
{
    m_server.close();
    for (QTcpSocket *client : m_server.findChildren<QTcpSocket *>()) {
        client->abort();
    }
}

void Socks5Server::accept()
{
    while (QTcpSocket *client = m_server.nextPendingConnection()) {
        new Tunnel(client, *this, m_connects);
    }
}

// Each accepted socket is counted, aborted and deleted straight away, so a client only ever sees
// the connection reset.
bool ConnectionCounter::start()
{
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            ++m_count;
            socket->abort();
            socket->deleteLater();
        }
    });
    return m_server.listen(QHostAddress::LocalHost);
}

} // namespace corvane::test
