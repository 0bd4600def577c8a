/*
 * Runs the update check against the relay over the stored network route, and for prepare also the
 * download. It then prints one line: the newer version, the prepared script path, or "up to date".
 * Settings are awaited before the route is built, because the stored Tor mode decides the way out.
 * A disabled channel or an error status ends in CliError.
 */
#include "CliUpdate.h"

#include "CliArguments.h"
#include "CliOutput.h"
#include "CliSession.h"
#include "session/TorNetworkRoute.h"
#include "stores/update/BuildSettings.h"
#include "stores/update/UpdateNotifier.h"
#include "stores/update/UpdateScript.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QNetworkAccessManager>

namespace corvane::cli {

// The desktop program next to corvane-cli is what an update replaces.
QCoro::Task<int> updateCommand(CliSession &s, QString action)
{
    // Checked first, before waiting for settings or touching the network.
    if (action != QLatin1String("check") && action != QLatin1String("prepare")) {
        throw UsageError("update takes check or prepare");
    }
    // Tor mode as stored decides the way to the relay's host, as for every
    // other request: the settings are read first.
    if (!s.settings().isLoaded()) {
        co_await qCoro(&s.settings(), &SettingsNotifier::loaded);
    }
    // The manager, the route and the notifier live only for this command. The route is built over
    // the manager before the notifier is.
    QNetworkAccessManager network;
    const TorNetworkRoute route(s.settings(), network);
    UpdateNotifier updates(network,
                           UpdateSetup{.relay = s.relay,
                                       .tls = s.relayOptions().tls,
                                       .releaseKey = builtInReleaseKey(),
                                       .currentVersion = appVersion(),
                                       .tempDir = s.profile.dataDir() + QStringLiteral("/update"),
                                       .programPath = QCoreApplication::applicationDirPath() +
                                                      QStringLiteral("/") + releaseProgramName()});
    if (updates.channel() == UpdateChannel::disabled) {
        throw CliError(UpdateNotifier::disabledMessage().toStdString());
    }
    auto checking = updates.checkForUpdates();
    co_await checking;
    // A plain check never downloads; prepare downloads only when the check found a newer release.
    if (updates.state().status == UpdateStatus::available && action == QLatin1String("prepare")) {
        auto preparing = updates.downloadAndPrepareUpdate();
        co_await preparing;
    }
    switch (updates.state().status) {
    case UpdateStatus::available:
        printLine(*updates.state().latestVersion);
        co_return 0;
    case UpdateStatus::ready:
        printLine(updates.scriptPath());
        co_return 0;
    case UpdateStatus::error:
        throw CliError(updates.state().errorMessage.value_or(QStringLiteral("update failed")).toStdString());
    // Every other status prints "up to date" and returns 0.
    default:
        printLine(QStringLiteral("up to date"));
        co_return 0;
    }
}

} // namespace corvane::cli
