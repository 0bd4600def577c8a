// corvane: the desktop client.

#include "AppRoot.h"
#include "QuitOnSignal.h"
#include "SingleInstance.h"
#include "WindowSize.h"
#include "crypto/CryptoFFI.h"
#include "logging/Log.h"
#include "network/RelayAddress.h"
#include "network/RelayTls.h"
#include "session/ClientSession.h"
#include "storage/Profile.h"
#include "stores/update/BuildSettings.h"
#include "stores/Drafts.h"
#include "stores/LocaleNotifier.h"

#include <QCommandLineParser>
#include <QDeadlineTimer>
#include <QThread>
#include <QGuiApplication>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickStyle>
#include <QQuickWindow>

#include <qcoro/qcorotask.h>

#include <cstdio>

// Links the statically built Corvane QML module so the engine finds its types.
Q_IMPORT_QML_PLUGIN(CorvanePlugin)

using namespace corvane;

int main(int argc, char **argv)
{
    // The application object comes first because the parser and the window icon need it.
    QGuiApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Corvane"));
    QCoreApplication::setApplicationName(QStringLiteral("corvane"));
    QCoreApplication::setApplicationVersion(appVersion());
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Corvane"));
    QGuiApplication::setDesktopFileName(QStringLiteral("corvane"));
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/qt/qml/Corvane/corvane.svg")));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Corvane, an end-to-end encrypted messenger"));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption profileOption(QStringLiteral("profile"),
                                           QStringLiteral("Keep every file of this account under DIR."),
                                           QStringLiteral("DIR"));
    const QCommandLineOption relayOption(QStringLiteral("relay"), QStringLiteral("The relay to talk to."),
                                         QStringLiteral("[https://]HOST:PORT"));
    const QCommandLineOption relayCertOption(
        QStringLiteral("relay-cert"), QStringLiteral("Trust only this PEM certificate for the relay's TLS."),
        QStringLiteral("FILE"));
    const QCommandLineOption languageOption(
        QStringLiteral("language"), QStringLiteral("Switch the interface to this language (kept, as if chosen in the settings)."),
        QStringLiteral("CODE"));
    parser.addOption(profileOption);
    parser.addOption(relayOption);
    parser.addOption(relayCertOption);
    const QCommandLineOption torProxyOption(
        QStringLiteral("tor-proxy"), QStringLiteral("The SOCKS5 proxy of Tor mode (kept in the settings)."),
        QStringLiteral("HOST:PORT"));
    parser.addOption(languageOption);
    parser.addOption(torProxyOption);
    // Handles --help and --version itself and ends the process on an unknown option.
    parser.process(app);

    // The build's relay is used unless --relay names another. Argument errors end with status 2
    // before the profile is locked or anything is opened.
    RelayAddress relay = RelayAddress::fromBuild();
    if (parser.isSet(relayOption)) {
        const std::optional<RelayAddress> parsed = RelayAddress::parse(parser.value(relayOption));
        if (!parsed) {
            std::fprintf(stderr, "corvane: --relay takes [https://]HOST:PORT\n");
            return 2;
        }
        relay = *parsed;
    }
    const Profile profile =
        parser.isSet(profileOption) ? Profile::inDirectory(parser.value(profileOption)) : Profile::standard();
    // The profile is made the app's own before the session is created on it.
    Profile::setApp(profile);

    std::optional<QSslConfiguration> tls;
    if (parser.isSet(relayCertOption)) {
        try {
            // A certificate that cannot be used is reported by an exception, and its message goes
            // to standard error.
            tls = relayTlsPinnedTo(parser.value(relayCertOption));
        } catch (const std::exception &e) {
            std::fprintf(stderr, "corvane: --relay-cert: %s\n", e.what());
            return 2;
        }
    }
    std::optional<TorProxy> torProxy;
    if (parser.isSet(torProxyOption)) {
        torProxy = TorProxy::parse(parser.value(torProxyOption));
        if (!torProxy) {
            std::fprintf(stderr, "corvane: --tor-proxy takes HOST:PORT\n");
            return 2;
        }
    }
    auto session = std::make_unique<ClientSession>(profile, relay, CryptoFFI::instance(), nullptr, tls);
    if (torProxy) {
        // The proxy from the command line is given to the session before any window exists.
        session->useTorProxy(*torProxy);
    }
    // A second start on a profile whose window is open raises that window.
    const QString windowSocket = SingleInstance::socketPath(profile.dataDir());
    // A process with this profile's window open answers on the socket and raises its window; this
    // process then ends with status 0.
    if (SingleInstance::raiseRunning(windowSocket, std::chrono::seconds(2))) {
        return 0;
    }
    // The lock is held elsewhere. For up to 5 seconds, each round waits up to 500 ms for a window
    // to answer, then sleeps 100 ms. With no answer, the lock failure is printed and the exit
    // status is 1.
    if (!session->lockProfile()) {
        // The app holding it may still be starting: it answers once it listens.
        const QDeadlineTimer starting(std::chrono::seconds(5));
        while (!starting.hasExpired()) {
            if (SingleInstance::raiseRunning(windowSocket, std::chrono::milliseconds(500))) {
                return 0;
            }
            QThread::msleep(100);
        }
        std::fprintf(stderr, "corvane: %s\n", qPrintable(session->lockFailure()));
        return 1;
    }
    SingleInstance single;
    // Failing to listen is not fatal; later starts only lose the way to raise this window.
    if (!single.listen(windowSocket)) {
        corvane::log(QStringLiteral("Corvane"),
                     QStringLiteral("WARNING: a second start cannot reach this window: ") + single.errorString());
    }

    // The style must be set before any QML is loaded.
    QQuickStyle::setStyle(QStringLiteral("Material"));
    AppRoot root(std::move(session));
    if (parser.isSet(languageOption)) {
        const AppLocale chosen = AppLocale::fromCode(parser.value(languageOption));
        auto apply = [&root, chosen] { root.locale().setLocale(chosen); };
        // If the locale is not loaded yet, the choice is applied once, on the loaded signal, with
        // the root as the connection's context.
        if (root.locale().isLoaded()) {
            apply();
        } else {
            QObject::connect(&root.locale(), &LocaleNotifier::loaded, &root, apply, Qt::SingleShotConnection);
        }
    }
    QQmlApplicationEngine engine;
    // Where the Corvane module lives in the resources (not a default import path in Qt 6.4).
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    // The root gets the engine before Main.qml loads.
    root.setEngine(&engine);
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Corvane/Main.qml")));
    // Main.qml failed to load or created no object.
    if (engine.rootObjects().isEmpty()) {
        return 1;
    }
    // A root object that is not a window gets no raising and no stored size.
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
    if (window) {
        QObject::connect(&single, &SingleInstance::raiseRequested, window, [window] {
            window->show();
            window->raise();
            window->requestActivate();
        });
        // The size QML gave the window is the fallback when none was stored or the stored one is
        // out of range.
        window->resize(storedWindowSize(root.session().prefs, window->size()));
        // On quit, the size is stored and the preferences are flushed at once.
        QObject::connect(&app, &QGuiApplication::aboutToQuit, [&root, window] {
            storeWindowSize(root.session().prefs, window->size());
            root.session().prefs.flush();
        });
    }
    // The end of a desktop session (SIGTERM) quits as closing the window does.
    const QuitOnSignal quitOnSignal;
    // Returns when the event loop ends, whether through the window closing or the signal watcher.
    const int status = app.exec();
    // What was typed last, and every change of the chats, is on disk before
    // the program ends.
    QCoro::waitFor(root.drafts().flush());
    // These run after the event loop. Each wait blocks until its task finishes, drafts first, and
    // only then is the status from exec returned.
    QCoro::waitFor(root.session().chat.settle());
    return status;
}
