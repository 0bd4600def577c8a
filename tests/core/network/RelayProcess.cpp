/*
 * Runs the launcher's relay process for the tests, keeping its database and log in a temporary
 * directory owned by this object, so a restart after kill() finds the same data. start() builds a
 * new relay::RelayProcess on each try and records its port or its error text. log() and
 * keptBytes() read back what the relay left on disk, and the destructor kills any relay still
 * held.
 */
#include "RelayProcess.h"

#include "launcher/RelayProcess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <exception>

namespace corvane::test {
namespace {

QString logPath(const QTemporaryDir &dir)
{
    return dir.filePath(QStringLiteral("relay.log"));
}

} // namespace

RelayProcess::RelayProcess() = default;

RelayProcess::~RelayProcess()
{
    kill();
}

bool RelayProcess::available()
{
    return QFileInfo(QStringLiteral(CORVANE_RELAY_BINARY)).isExecutable();
}

// With port 0 a single failed attempt returns false; with a fixed port the attempt repeats every
// 100 ms until the 10 s deadline runs out, and lastError then holds the last exception's text. Any
// previous launcher object is dropped before each attempt.
bool RelayProcess::start(quint16 port)
{
    std::vector<std::string> args;
    for (const QString &arg : std::as_const(extraArgs)) {
        args.push_back(arg.toStdString());
    }
    // A port just freed by a killed relay can take a moment to be usable again.
    QDeadlineTimer deadline(10000);
    for (;;) {
        _relay.reset();
        try {
            _relay = std::make_unique<relay::RelayProcess>(_dataDir.path().toStdString(), args, port,
                                                           logPath(_dataDir).toStdString());
            _port = _relay->port();
            return true;
        } catch (const std::exception &e) {
            _lastError = QString::fromUtf8(e.what());
        }
        if (port == 0 || deadline.hasExpired()) {
            return false;
        }
        QThread::msleep(100);
    }
}

// Reads the whole file on each call and returns an empty QString when the file cannot be opened,
// for example before the relay has written it.
QString RelayProcess::log() const
{
    QFile file(logPath(_dataDir));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void RelayProcess::kill()
{
    if (_relay) {
        _relay->kill();
    }
}

// Walks every file under the data directory, subdirectories included, and appends them in the
// iterator's order; a file that cannot be opened is skipped silently.
QByteArray RelayProcess::keptBytes() const
{
    QByteArray all;
    QDirIterator files(_dataDir.path(), QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (file.open(QIODevice::ReadOnly)) {
            all += file.readAll();
        }
    }
    return all;
}

} // namespace corvane::test
