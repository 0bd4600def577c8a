/*
 * Shared helpers for the network tests. LogCapture swaps in a log sink that keeps one component's
 * lines, and restores the previous sink when it is destroyed. completes and waitUntil spin the
 * event loop until a task or a condition is done, and the last two helpers build relay options and
 * an address on which nothing listens.
 */
#include "TestSupport.h"

#include <QTcpServer>

namespace corvane::test {

// Component "relay" gives the prefix "[relay] ", which is stripped from kept lines; other
// components' lines are dropped. While a capture lives, the previous sink receives no lines.
LogCapture::LogCapture(QString component) : _prefix(QLatin1Char('[') + component + QStringLiteral("] "))
{
    _previous = setLogSink([this](const QString &line) {
        if (line.startsWith(_prefix)) {
            _lines.append(line.mid(_prefix.size()));
        }
    });
}

LogCapture::~LogCapture()
{
    setLogSink(_previous);
}

int LogCapture::countStartingWith(const QString &prefix) const
{
    int n = 0;
    for (const QString &line : _lines) {
        n += line.startsWith(prefix) ? 1 : 0;
    }
    return n;
}

QString LogCapture::firstStartingWith(const QString &prefix) const
{
    for (const QString &line : _lines) {
        if (line.startsWith(prefix)) {
            return line;
        }
    }
    return {};
}

// True when the task finishes normally, false when it throws a std::exception; any other exception
// passes out of waitFor.
bool completes(QCoro::Task<void> task)
{
    auto outcome = [](QCoro::Task<void> running) -> QCoro::Task<bool> {
        try {
            co_await std::move(running);
        } catch (const std::exception &) {
            co_return false;
        }
        co_return true;
    };
    return QCoro::waitFor(outcome(std::move(task)));
}

bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    return QTest::qWaitFor(condition, timeoutMs);
}

RelayClientOptions optionsFor(RelayAddress address)
{
    RelayClientOptions options;
    options.relay = std::move(address);
    return options;
}

// The port is bound and released at once, so a connection to it is refused unless something else
// has taken the port since.
RelayAddress deadRelayAddress()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    const quint16 port = server.serverPort();
    server.close();
    return RelayAddress{QStringLiteral("127.0.0.1"), port};
}

} // namespace corvane::test
