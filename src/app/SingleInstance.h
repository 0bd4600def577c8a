#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <chrono>

namespace corvane {

// One window per profile: the app that holds the profile listens on a local
// socket in the profile's data folder; a second start on the same profile
// asks it to raise its window and ends.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    explicit SingleInstance(QObject *parent = nullptr);

    // The socket of the profile whose data folder this is.
    static QString socketPath(const QString &dataDir);

    // Asks the app listening at `path` to raise its window; true once it
    // said it did, false when none answers within `timeout`.
    static bool raiseRunning(const QString &path, std::chrono::milliseconds timeout);

    // Listens at `path` (a socket left by an app that ended is replaced: the
    // caller holds the profile's lock). False when it cannot.
    bool listen(const QString &path);
    QString errorString() const { return m_server.errorString(); }

Q_SIGNALS:
    // Another start on this profile asked for the window.
    void raiseRequested();

private:
    void answer();

    QLocalServer m_server;
};

} // namespace corvane
