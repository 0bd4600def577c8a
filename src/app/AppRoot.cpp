/*
 * Builds the client's object graph around a ClientSession: the locale store and text lookup, an
 * update checker with a TorNetworkRoute attached to its network manager, and the QObject bridges
 * that QML reaches through AppRoot::instance(). The bridges are children of this object, so Qt
 * deletes them with it, while the stores are held in unique_ptrs. applyLocale runs once at
 * construction and again whenever the locale store changes or loads, keeping the default QLocale,
 * the layout direction, Qt's own translator, S and the QML engine's bindings on one language code.
 */
#include "AppRoot.h"

#include "AccountBridge.h"
#include "BackupFlow.h"
#include "ChatsBridge.h"
#include "DesktopNotifications.h"
#include "RegistrationFlow.h"
#include "SettingsBridge.h"
#include "Theme.h"
#include "i18n/S.h"
#include "session/ClientSession.h"
#include "session/TorNetworkRoute.h"
#include "stores/LocaleNotifier.h"
#include "stores/SendModeNotifier.h"
#include "UpdateBridge.h"
#include "stores/update/BuildSettings.h"
#include "stores/update/UpdateNotifier.h"

#include <QGuiApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QQmlEngine>
#include <QTranslator>

namespace corvane {
namespace {

// Set by the constructor and cleared by the destructor; instance() asserts that it is set.
AppRoot *g_root = nullptr;

} // namespace

// The initialisers depend on one another: m_locale reads the session's prefs and m_texts the
// locale's code, which works only because the header declares the members in that order.
AppRoot::AppRoot(std::unique_ptr<ClientSession> session, QObject *parent)
    : QObject(parent),
      m_session(std::move(session)),
      m_locale(std::make_unique<LocaleNotifier>(m_session->prefs, AppLocale::forSystem(QLocale::system()))),
      m_texts(std::make_unique<S>(m_locale->state().code)),
      m_updateNetwork(std::make_unique<QNetworkAccessManager>())
{
    // The update check goes to the relay's host the way the relay client goes.
    new TorNetworkRoute(m_session->settings(), *m_updateNetwork, this);
    const RelayClientOptions relay = m_session->relayOptions();
    m_updateStore = std::make_unique<UpdateNotifier>(
        *m_updateNetwork,
        UpdateSetup{.relay = relay.relay,
                    .tls = relay.tls,
                    .releaseKey = builtInReleaseKey(),
                    .currentVersion = QCoreApplication::applicationVersion(),
                    .tempDir = m_session->profile.dataDir() + QStringLiteral("/update"),
                    .programPath = QCoreApplication::applicationFilePath(),
                    .restartArguments = QCoreApplication::arguments().mid(1)});
    // Set before the bridges are built; QML singleton factories such as AccountBridge::create read
    // it later through instance().
    g_root = this;
    m_theme = new Theme(this);
    m_account = new AccountBridge(m_session->auth, this);
    m_chats = new ChatsBridge(*m_session, this, m_texts.get());
    // A chat in view is one open in the focused window.
    m_notifications = new DesktopNotifications(
        m_session->chat, m_session->settings(), *m_texts, QDBusConnection::sessionBus(),
        [this](const QString &chatId) {
            // A chat counts as in view only while the application is active and that chat is the
            // active conversation.
            return QGuiApplication::applicationState() == Qt::ApplicationActive &&
                   m_session->chat.state().activeConversationId == chatId;
        },
        this);
    // Activating a notification opens its chat through the chats bridge.
    connect(m_notifications, &DesktopNotifications::chatActivated, m_chats, &ChatsBridge::openChatRequested);
    m_settings = new SettingsBridge(*m_session, *m_locale, *m_texts, this);
    m_registration = new RegistrationFlow(*m_session, *m_texts, this);
    m_updates = new UpdateBridge(*m_updateStore, m_session->settings(), this);
    m_backup = new BackupFlow(*m_session, *m_texts, this);
    connect(m_locale.get(), &LocaleNotifier::changed, this, &AppRoot::applyLocale);
    connect(m_locale.get(), &LocaleNotifier::loaded, this, &AppRoot::applyLocale);
    applyLocale();
}

AppRoot::~AppRoot()
{
    // Clears the pointer only if it still points here, so destroying an older root does not unset
    // a newer one.
    if (g_root == this) {
        g_root = nullptr;
    }
}

SendModeNotifier &AppRoot::sendMode()
{
    return m_session->sendMode();
}

AppRoot &AppRoot::instance()
{
    Q_ASSERT(g_root);
    return *g_root;
}

void AppRoot::applyLocale()
{
    const QString code = m_locale->state().code;
    QLocale::setDefault(QLocale(code));
    // Only Arabic switches the layout to right-to-left; every other code is left-to-right.
    QGuiApplication::setLayoutDirection(code == QLatin1String("ar") ? Qt::RightToLeft : Qt::LeftToRight);
    // The previous translator is removed before the assignment below destroys it.
    if (m_qtTexts) {
        QCoreApplication::removeTranslator(m_qtTexts.get());
    }
    m_qtTexts = std::make_unique<QTranslator>();
    // Loads Qt's own translations from Qt's translations directory; if none exist for the code, no
    // Qt translator is installed.
    if (m_qtTexts->load(QLocale(code), QStringLiteral("qt"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(m_qtTexts.get());
    }
    m_texts->setLanguageCode(code);
    // Null until setEngine is called, so the call from the constructor skips retranslation.
    if (m_engine) {
        m_engine->retranslate();
    }
}

} // namespace corvane
