#pragma once

#include "network/RelayAddress.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QTcpServer>

#include <chrono>

class QTcpSocket;

namespace corvane::test {

// A request exactly as it arrived on the wire.
struct CaughtRequest {
    QByteArray method;
    QByteArray target;
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
    std::chrono::steady_clock::time_point arrived; // when the whole request was read

    QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
};

// What the catcher answers to every request.
struct CannedAnswer {
    int status = 200;
    QByteArray body = R"({"status":"ok"})";
    bool hang = false; // read the request, never answer
};

// A minimal HTTP/1.1 server on a loopback port that records every request
// (the WebSocket upgrade included) and answers with one canned reply.
class HttpCatcher : public QObject {
    Q_OBJECT

public:
    HttpCatcher();

    RelayAddress address() const;
    CannedAnswer answer;
    // Answers for targets starting with a prefix, in place of `answer`.
    QList<QPair<QByteArray, CannedAnswer>> answersFor;
    QList<CaughtRequest> requests;
    // Requests to a target starting with this are read but answered only by
    // release(), with the answer of that moment.
    QByteArray holdTarget;
    void release();

private:
    void onReadyRead(QTcpSocket *socket);

    const CannedAnswer &answerTo(const QByteArray &target) const;
    void reply(QTcpSocket *socket, const QByteArray &target);

    QTcpServer _server;
    QList<QPair<QTcpSocket *, QByteArray>> _held;
    QHash<QTcpSocket *, QByteArray> _buffers;
};

} // namespace corvane::test
