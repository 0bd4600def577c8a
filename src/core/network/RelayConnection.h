#pragma once

#include "network/TorProxy.h"

#include <QNetworkRequest>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QWebSocket>

#include <chrono>
#include <optional>

namespace corvane {

// One WebSocket to the relay and the stages it goes through: opening
// (settled once, by success or failure), open (frames, then an error or the
// end), closed.
//
// Frames that arrive while the owner has not yet taken the connection over
// are held and handed on by release(), so none slips past before the
// owner's handlers are in place.
class RelayConnection : public QObject {
    Q_OBJECT

public:
    // torProxy: in Tor mode, the SOCKS5 proxy the socket goes through.
    RelayConnection(QNetworkRequest request, std::chrono::milliseconds openTimeout,
                    std::optional<TorProxy> torProxy = std::nullopt, QObject *parent = nullptr);

    // Starts opening; settled() follows, possibly before this returns.
    void open();
    bool isSettled() const { return _stage != Stage::opening; }
    bool isOpen() const { return _stage == Stage::open; }
    // The opening succeeded (the connection may have ended since).
    bool wasOpened() const { return _opened; }
    // Why the opening failed.
    QString openError() const { return _openError; }
    // The opening failed because the Tor proxy could not be reached.
    bool proxyUnreachable() const { return _proxyUnreachable; }

    // Hands on the held frames and every later one.
    void release();
    // Normal close; the end notice follows (the socket is dropped when the
    // relay does not finish the close in a few seconds).
    void close();
    // Drops the connection at once; an opening settles as failed before
    // this returns.
    void abort();

    // Set by the owner when it closed the connection on purpose.
    bool closedOnPurpose = false;

Q_SIGNALS:
    void settled();
    void textFrame(const QString &text);
    void binaryFrame();
    // After opening: the socket reported an error.
    void errorOccurred(const QString &error);
    // After opening: the socket has closed, from either side.
    void ended();

private:
    enum class Stage { idle, opening, open, closed };

    void settle(bool opened, const QString &error = {});
    void onText(const QString &text);

    QWebSocket _socket;
    QNetworkRequest _request;
    QTimer _openTimer;
    QTimer _closeTimer;
    Stage _stage = Stage::idle;
    bool _opened = false;
    bool _proxyUnreachable = false;
    std::optional<TorProxy> _torProxy;
    QString _openError;
    bool _holding = true;
    QList<std::optional<QString>> _held; // nullopt: a binary frame
};

} // namespace corvane
