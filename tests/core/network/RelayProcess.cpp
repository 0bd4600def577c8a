#include "RelayProcess.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

namespace corvane::test {

RelayProcess::RelayProcess()
{
    _process.setProcessChannelMode(QProcess::SeparateChannels);
    _process.setStandardErrorFile(_dataDir.filePath(QStringLiteral("relay.log")), QIODevice::Append);
}

RelayProcess::~RelayProcess()
{
    kill();
}

bool RelayProcess::available()
{
    return QFileInfo(QStringLiteral(CORVANE_RELAY_BINARY)).isExecutable();
}

bool RelayProcess::start(quint16 port)
{
    // A port just freed by a killed relay can take a moment to be usable again.
    QDeadlineTimer deadline(10000);
    for (;;) {
        if (startOnce(port)) {
            return true;
        }
        if (port == 0 || deadline.hasExpired()) {
            return false;
        }
        QThread::msleep(100);
    }
}

bool RelayProcess::startOnce(quint16 port)
{
    kill();
    _process.start(QStringLiteral(CORVANE_RELAY_BINARY),
                   QStringList{QStringLiteral("--bind"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                               QString::number(port), QStringLiteral("--data-dir"), _dataDir.path()} +
                       extraArgs);
    if (!_process.waitForStarted(5000)) {
        _lastError = _process.errorString();
        return false;
    }
    static const QRegularExpression ready(QStringLiteral("^corvane-relay listening on (.+):(\\d+)$"));
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        while (_process.canReadLine()) {
            const QString line = QString::fromUtf8(_process.readLine()).trimmed();
            const auto match = ready.match(line);
            if (match.hasMatch()) {
                _port = static_cast<quint16>(match.captured(2).toUInt());
                return true;
            }
        }
        if (_process.state() == QProcess::NotRunning) {
            _lastError = QStringLiteral("relay exited with code %1").arg(_process.exitCode());
            return false;
        }
        _process.waitForReadyRead(100);
    }
    _lastError = QStringLiteral("relay did not report that it listens");
    kill();
    return false;
}

QString RelayProcess::log() const
{
    QFile file(_dataDir.filePath(QStringLiteral("relay.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void RelayProcess::kill()
{
    if (_process.state() != QProcess::NotRunning) {
        _process.kill();
        _process.waitForFinished(5000);
    }
}

} // namespace corvane::test
