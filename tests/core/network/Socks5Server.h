#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>

namespace corvane::test {

// A SOCKS5 proxy of the test's own (no authentication, CONNECT only) that
// records every CONNECT as it was asked and pipes the bytes on. A host name
// is resolved only through `names`, so an address it gives exists for the
// proxy alone.
class Socks5Server : public QObject {
    Q_OBJECT
public:
    struct Connect {
        bool byName = false; // the client passed a host name, not an address
        QString host;
        quint16 port = 0;
    };

    // Host name → the loopback port it stands for.
    QHash<QString, quint16> names;

    bool start();
    // Stops listening and drops every tunnel: the port then refuses.
    void stop();
    quint16 port() const { return m_port; }
    const QList<Connect> &connects() const { return m_connects; }

private:
    void accept();

    QTcpServer m_server;
    quint16 m_port = 0;
    QList<Connect> m_connects;
};

// A port that takes connections and only counts them: what a client sends
// straight to it, bypassing any proxy, shows here.
class ConnectionCounter : public QObject {
    Q_OBJECT
public:
    bool start();
    quint16 port() const { return m_server.serverPort(); }
    int count() const { return m_count; }

private:
    QTcpServer m_server;
    int m_count = 0;
};

} // namespace corvane::test
