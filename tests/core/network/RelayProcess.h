#pragma once

#include "network/RelayAddress.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace corvane::relay {
class RelayProcess;
}

namespace corvane::test {

// The real corvane-relay on a loopback port, with its data in a temporary
// directory that outlives restarts: the relay tests' launcher
// (tests/support/launcher) as the client's Qt tests use it.
class RelayProcess {
public:
    RelayProcess();
    ~RelayProcess();

    // False when this build has no relay binary.
    static bool available();

    // Starts the relay (on a free port when `port` is 0) and waits for its
    // "listening" line. False (with the reason in lastError) otherwise.
    bool start(quint16 port = 0);
    // SIGKILL, as a crash would.
    void kill();

    // Further arguments of the relay (TLS files and the like).
    QStringList extraArgs;

    quint16 port() const { return _port; }
    RelayAddress address() const { return RelayAddress{QStringLiteral("127.0.0.1"), _port}; }
    QString lastError() const { return _lastError; }
    // What the relay logged so far.
    QString log() const;
    // Where the relay keeps its database.
    QString dataDir() const { return _dataDir.path(); }
    // Every byte the relay keeps on disk (database, journal, log), to look
    // for what must never be there.
    QByteArray keptBytes() const;

private:
    QTemporaryDir _dataDir;
    std::unique_ptr<relay::RelayProcess> _relay;
    quint16 _port = 0;
    QString _lastError;
};

} // namespace corvane::test
