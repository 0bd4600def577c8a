// corvane-cli: a scriptable client on the same stores and profile files as
// the desktop app. See usageText() for the commands.

#include "CliArguments.h"
#include "CliCommands.h"
#include "CliOutput.h"
#include "CliSession.h"
#include "network/RelayTls.h"

#include "crypto/CryptoFFI.h"
#include "logging/Log.h"
#include "storage/Profile.h"

#include <QCoreApplication>
#include <QTimer>

#include <memory>

using namespace corvane;
using namespace corvane::cli;

namespace {

// Set once from --verbose before either handler is installed. Both handlers read it, so Qt and app
// log lines reach stderr only in verbose mode.
bool g_verbose = false;

// Handles every Qt message. Outside verbose mode they are all dropped, leaving stderr to the
// command's own errors.
void qtMessages(QtMsgType, const QMessageLogContext &, const QString &message)
{
    if (g_verbose) {
        printError(message);
    }
}

QCoro::Task<> run(CliArguments args)
{
    // Stays 1 when a std::exception escapes setup or the command.
    int status = 1;
    try {
        const Profile profile = args.profileDir ? Profile::inDirectory(*args.profileDir) : Profile::standard();
        RelayAddress relay = RelayAddress::fromBuild();
        if (args.relay) {
            const std::optional<RelayAddress> parsed = RelayAddress::parse(*args.relay);
            if (!parsed) {
                // Reported like a parse error: the message, then the usage text, with status 2.
                throw UsageError("--relay takes HOST:PORT or https://HOST:PORT");
            }
            relay = *parsed;
        }
        std::optional<QSslConfiguration> tls;
        if (args.relayCert) {
            // tls stays empty when no --relay-cert is given.
            tls = relayTlsPinnedTo(*args.relayCert);
        }
        std::optional<TorProxy> torProxy;
        if (args.torProxy) {
            torProxy = TorProxy::parse(*args.torProxy);
            if (!torProxy) {
                throw UsageError("--tor-proxy takes HOST:PORT");
            }
        }
        auto session = std::make_unique<CliSession>(profile, relay, CryptoFFI::instance(), nullptr, tls);
        if (torProxy) {
            session->useTorProxy(*torProxy);
        }
        // Read-only commands skip the lock, so they can run while another process holds the
        // profile.
        if (!isReadOnlyCommand(args.command)) {
            session->lockProfileOrThrow();
        }
        auto running = runCommand(*session, std::move(args));
        status = co_await running;
    } catch (const UsageError &e) {
        printError(QStringLiteral("corvane-cli: ") + QString::fromUtf8(e.what()));
        printError(usageText().trimmed());
        status = 2;
    } catch (const std::exception &e) {
        printError(QStringLiteral("corvane-cli: error: ") + QString::fromUtf8(e.what()));
        status = 1;
    }
    // Ends app.exec() in main, and the status becomes the process exit code.
    QCoreApplication::exit(status);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Corvane"));
    QCoreApplication::setApplicationName(QStringLiteral("corvane"));

    // A parse error is reported before any event loop runs, with status 2.
    CliArguments args;
    try {
        args = parseArguments(app.arguments().mid(1));
    } catch (const UsageError &e) {
        printError(QStringLiteral("corvane-cli: ") + QString::fromUtf8(e.what()));
        printError(usageText().trimmed());
        return 2;
    }
    // A parse that asks only for text output ends here with status 0, before any profile or
    // session is touched.
    if (args.exitText) {
        printLine(args.exitText->trimmed());
        return 0;
    }
    g_verbose = args.verbose;
    qInstallMessageHandler(qtMessages);
    setLogSink([](const QString &line) {
        if (g_verbose) {
            printError(line);
        }
    });
    // run is started from the running event loop, because QCoreApplication::exit does nothing
    // while no loop runs; a command that finishes at once still stops exec. args is copied into
    // the lambda.
    QTimer::singleShot(0, [args] { run(args); });
    return app.exec();
}
