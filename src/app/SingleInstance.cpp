/*
 * Keeps one window per profile through a local socket carrying a one-line protocol. A new start
 * calls raiseRunning(), which sends "raise" and waits for "raised". The running app listens with
 * listen() and answers each connection in answer(), emitting raiseRequested on a correct request.
 */
#include "SingleInstance.h"

#include <QDeadlineTimer>
#include <QLocalSocket>

namespace corvane {
namespace {

const QByteArray kRaise = QByteArrayLiteral("raise\n");
const QByteArray kRaised = QByteArrayLiteral("raised\n");

} // namespace

SingleInstance::SingleInstance(QObject *parent) : QObject(parent)
{
    // Only this user reaches the socket.
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, &SingleInstance::answer);
}

QString SingleInstance::socketPath(const QString &dataDir)
{
    return dataDir + QStringLiteral("/corvane.window");
}

bool SingleInstance::raiseRunning(const QString &path, std::chrono::milliseconds timeout)
{
    // One deadline covers connect, write and read together. For example, a 500 ms timeout with a
    // 200 ms connect leaves 300 ms for the rest.
    const QDeadlineTimer deadline(timeout);
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(int(deadline.remainingTime()))) {
        return false;
    }
    socket.write(kRaise);
    if (!socket.waitForBytesWritten(int(deadline.remainingTime()))) {
        return false;
    }
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(int(deadline.remainingTime()))) {
            return false;
        }
    }
    return socket.readLine() == kRaised;
}

bool SingleInstance::listen(const QString &path)
{
    // Removing the old socket first lets listen() succeed where an app that ended left its socket
    // behind.
    QLocalServer::removeServer(path);
    return m_server.listen(path);
}

void SingleInstance::answer()
{
    while (QLocalSocket *socket = m_server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // One short request; anything else is not for us.
            if (socket->bytesAvailable() > kRaise.size() * 4) {
                socket->abort();
                return;
            }
            // A partial line waits for the next readyRead.
            if (!socket->canReadLine()) {
                return;
            }
            if (socket->readLine() == kRaise) {
                Q_EMIT raiseRequested();
                socket->write(kRaised);
                socket->flush();
            }
            // Each connection gets one line. The reply is sent only for an exact "raise" line, and
            // the socket is closed either way.
            socket->disconnectFromServer();
        });
    }
}

} // namespace corvane
