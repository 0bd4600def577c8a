#pragma once

#include <QObject>

#include <memory>

class QQmlEngine;
class QNetworkAccessManager;
class QTranslator;

namespace corvane {

class AccountBridge;
class BackupFlow;
class ChatsBridge;
class ClientSession;
class DesktopNotifications;
class Drafts;
class LocaleNotifier;
class RegistrationFlow;
class S;
class SendModeNotifier;
class SettingsBridge;
class Theme;
class UpdateBridge;
class UpdateNotifier;

// Owns everything the interface lives on: the profile's session (with its
// settings and send-mode stores), the locale store, the text lookup and the objects QML reaches as
// singletons. Keeps S, the layout direction and Qt's own texts in step with
// the locale store.
class AppRoot : public QObject {
    Q_OBJECT
public:
    explicit AppRoot(std::unique_ptr<ClientSession> session, QObject *parent = nullptr);
    ~AppRoot() override;

    // The one made by main (or a test); it must exist before QML asks.
    static AppRoot &instance();

    // Where Qt's own component texts are switched with the language.
    void setEngine(QQmlEngine *engine) { m_engine = engine; }

    ClientSession &session() { return *m_session; }
    LocaleNotifier &locale() { return *m_locale; }
    SendModeNotifier &sendMode();
    S &texts() { return *m_texts; }
    Theme *theme() { return m_theme; }
    AccountBridge *account() { return m_account; }
    ChatsBridge *chats() { return m_chats; }
    SettingsBridge *settings() { return m_settings; }
    RegistrationFlow *registration() { return m_registration; }
    UpdateNotifier &updateStore() { return *m_updateStore; }
    UpdateBridge *updates() { return m_updates; }
    // What update requests go through (a proxy may be set on it).
    QNetworkAccessManager &updateNetwork() { return *m_updateNetwork; }
    BackupFlow *backup() { return m_backup; }
    // What the user began to write in each chat.
    Drafts &drafts() { return *m_drafts; }

private:
    void applyLocale();

    std::unique_ptr<ClientSession> m_session;
    std::unique_ptr<LocaleNotifier> m_locale;
    std::unique_ptr<S> m_texts;
    std::unique_ptr<QTranslator> m_qtTexts;
    std::unique_ptr<QNetworkAccessManager> m_updateNetwork;
    std::unique_ptr<UpdateNotifier> m_updateStore;
    std::unique_ptr<Drafts> m_drafts;
    Theme *m_theme = nullptr;
    AccountBridge *m_account = nullptr;
    ChatsBridge *m_chats = nullptr;
    SettingsBridge *m_settings = nullptr;
    RegistrationFlow *m_registration = nullptr;
    DesktopNotifications *m_notifications = nullptr;
    UpdateBridge *m_updates = nullptr;
    BackupFlow *m_backup = nullptr;
    QQmlEngine *m_engine = nullptr;
};

} // namespace corvane
