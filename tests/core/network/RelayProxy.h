#pragma once

#include "network/RelayAddress.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QTcpServer>

class QTcpSocket;

namespace corvane::test {

// A loopback HTTP proxy in front of the real relay. Requests and the
// WebSocket pass through unchanged, except for what a test asks:
//   - an answer lost on the way back: the request reaches the relay, which
//     acts on it, and the client gets a 502 in place of its answer, as from
//     a gateway whose link to the relay broke after the request went up;
//   - a route the relay does not have: the proxy answers 404 itself and the
//     request never reaches the relay, as an older relay would.
class RelayProxy : public QObject {
    Q_OBJECT

public:
    explicit RelayProxy(quint16 relayPort);
    ~RelayProxy() override;

    RelayAddress address() const;
    // The answers to the next `count` requests "METHOD target" are lost.
    void loseAnswers(const QByteArray &method, const QByteArray &target, int count);
    // Requests "METHOD target" are answered 404 without reaching the relay.
    void refuse(const QByteArray &method, const QByteArray &target);

    // Answers lost so far, requests refused so far.
    int lost() const { return m_lost; }
    int refused() const { return m_refused; }
    // Requests "METHOD target" passed on to the relay so far.
    int passed(const QByteArray &method, const QByteArray &target) const
    {
        return m_passed.value(method + ' ' + target);
    }

private:
    struct Link {
        QTcpSocket *client = nullptr;
        QTcpSocket *relay = nullptr;
        QByteArray pending;     // what the client sent that is not passed on yet
        bool raw = false;       // a WebSocket: bytes only, both ways
        bool loseNext = false;  // the relay's next answer is lost
    };
    void accept(QTcpSocket *client);
    void fromClient(Link &link);
    void fromRelay(Link &link);
    void close(QTcpSocket *client);

    quint16 m_relayPort;
    QTcpServer m_server;
    QHash<QTcpSocket *, Link> m_links; // by client socket
    QByteArray m_loseRequest;
    int m_toLose = 0;
    QByteArray m_refuseRequest;
    int m_lost = 0;
    int m_refused = 0;
    QHash<QByteArray, int> m_passed;
};

} // namespace corvane::test
