/*
 * Exposes the session's settings, send-mode and locale stores to QML as properties and invokable
 * setters. The constructor relays store signals onto three notify signals: changed,
 * sendModeChanged and languageChanged. Getters read the stores' current state on every call, and
 * setters forward to the stores, which then signal back. Label texts are built by the
 * SettingsLabels helpers from the same texts object. Logout runs as a coroutine that emits
 * loggedOut when it ends.
 */
#include "SettingsBridge.h"

#include "AppRoot.h"
#include "AvatarImport.h"
#include "ChatSearch.h"
#include "SettingsLabels.h"
#include "i18n/S.h"
#include "logging/Log.h"
#include "session/ClientSession.h"
#include "stores/LocaleNotifier.h"
#include "stores/SendModeNotifier.h"
#include "stores/SettingsNotifier.h"

#include <QFile>
#include <QFileInfo>
#include <QJSEngine>
#include <QVariantMap>

namespace corvane {

SettingsBridge::SettingsBridge(ClientSession &session, LocaleNotifier &locale, S &texts, QObject *parent)
    : QObject(parent), m_session(session), m_locale(locale), m_texts(texts)
{
    SettingsNotifier *settings = &m_session.settings();
    SendModeNotifier *sendMode = &m_session.sendMode();
    // Both changed and loaded are relayed, so QML re-reads its values once the stores finish
    // loading as well as after each edit. Auth changes refresh the profile rows, and a
    // language-code change re-renders every translated label.
    connect(settings, &SettingsNotifier::changed, this, &SettingsBridge::changed);
    connect(settings, &SettingsNotifier::loaded, this, &SettingsBridge::changed);
    connect(&m_session.auth, &AuthNotifier::changed, this, &SettingsBridge::changed);
    connect(&m_texts, &S::languageCodeChanged, this, &SettingsBridge::changed);
    connect(sendMode, &SendModeNotifier::changed, this, &SettingsBridge::sendModeChanged);
    connect(sendMode, &SendModeNotifier::loaded, this, &SettingsBridge::sendModeChanged);
    connect(&m_locale, &LocaleNotifier::changed, this, &SettingsBridge::languageChanged);
    connect(&m_locale, &LocaleNotifier::loaded, this, &SettingsBridge::languageChanged);
}

// The QML singleton factory returns the app root's existing bridge under C++ ownership, so the JS
// engine never deletes it.
SettingsBridge *SettingsBridge::create(QQmlEngine *, QJSEngine *)
{
    SettingsBridge *bridge = AppRoot::instance().settings();
    QJSEngine::setObjectOwnership(bridge, QJSEngine::CppOwnership);
    return bridge;
}

bool SettingsBridge::loaded() const
{
    return m_session.settings().isLoaded();
}

bool SettingsBridge::torEnabled() const
{
    return m_session.settings().state().torEnabled;
}

bool SettingsBridge::p2pEnabled() const
{
    return m_session.settings().state().p2pEnabled;
}

bool SettingsBridge::autoDeleteEnabled() const
{
    return m_session.settings().state().autoDeleteEnabled;
}

QString SettingsBridge::autoDeleteTimer() const
{
    return m_session.settings().state().autoDeleteTimer;
}

QString SettingsBridge::autoDeleteSubtitle() const
{
    const SettingsState &state = m_session.settings().state();
    return corvane::autoDeleteSubtitle(m_texts, state.autoDeleteEnabled, state.autoDeleteTimer);
}

bool SettingsBridge::notificationsSound() const
{
    return m_session.settings().state().notificationsSound;
}

bool SettingsBridge::notificationsVibration() const
{
    return m_session.settings().state().notificationsVibration;
}

bool SettingsBridge::notificationsPreview() const
{
    return m_session.settings().state().notificationsPreview;
}

QString SettingsBridge::avatarPath() const
{
    return m_session.settings().state().avatarPath.value_or(QString());
}

// The file's existence is checked on each read. An empty path gives an empty URL and also does not
// count as missing.
QUrl SettingsBridge::avatarUrl() const
{
    const QString path = avatarPath();
    if (path.isEmpty() || !QFileInfo::exists(path)) {
        return {};
    }
    return QUrl::fromLocalFile(path);
}

bool SettingsBridge::avatarMissing() const
{
    const QString path = avatarPath();
    return !path.isEmpty() && !QFileInfo::exists(path);
}

QString SettingsBridge::profileName() const
{
    return corvane::profileName(m_texts, m_session.auth.state().displayName);
}

// The initial comes from profileName(), so an account without a name gets the initial of the
// "user" text.
QString SettingsBridge::profileInitial() const
{
    return nameInitial(profileName());
}

QString SettingsBridge::profileIdLine() const
{
    return corvane::profileIdLine(m_texts, m_session.auth.state().x25519PublicKey);
}

QString SettingsBridge::publicKeySubtitle() const
{
    return corvane::publicKeySubtitle(m_texts, m_session.auth.state().x25519PublicKey);
}

QString SettingsBridge::sendMode() const
{
    return sendModeName(m_session.sendMode().state());
}

QString SettingsBridge::languageCode() const
{
    return m_locale.state().code;
}

QString SettingsBridge::languageName() const
{
    return m_locale.state().displayName();
}

// The list is rebuilt on every read. Each entry is a map that QML indexes by the four keys.
QVariantList SettingsBridge::languages() const
{
    QVariantList list;
    for (const AppLocale &entry : AppLocale::supported()) {
        list.append(QVariantMap{{QStringLiteral("code"), entry.code},
                                {QStringLiteral("flag"), entry.flag},
                                {QStringLiteral("nativeName"), entry.nativeName},
                                {QStringLiteral("displayName"), entry.displayName()}});
    }
    return list;
}

void SettingsBridge::setTorEnabled(bool value)
{
    m_session.settings().setTorEnabled(value);
}

void SettingsBridge::setP2pEnabled(bool value)
{
    m_session.settings().setP2pEnabled(value);
}

void SettingsBridge::setAutoDelete(bool enabled, const QString &timer)
{
    m_session.settings().setAutoDelete(enabled, timer);
}

void SettingsBridge::setNotificationSound(bool value)
{
    // std::nullopt leaves that switch as the store has it.
    m_session.settings().setNotifications(value, std::nullopt, std::nullopt);
}

void SettingsBridge::setVibration(bool value)
{
    m_session.settings().setNotifications(std::nullopt, value, std::nullopt);
}

void SettingsBridge::setMessagePreview(bool value)
{
    m_session.settings().setNotifications(std::nullopt, std::nullopt, value);
}

void SettingsBridge::setSendMode(const QString &mode)
{
    // An unknown mode name parses to nothing, and the stored mode stays as it was.
    if (const std::optional<SendMode> parsed = sendModeFromName(mode)) {
        m_session.sendMode().setMode(*parsed);
    }
}

void SettingsBridge::setLanguage(const QString &code)
{
    // A code that matches no supported locale is ignored.
    for (const AppLocale &entry : AppLocale::supported()) {
        if (entry.code == code) {
            m_locale.setLocale(entry);
            return;
        }
    }
}

QString SettingsBridge::timerLabel(const QString &timer) const
{
    return autoDeleteLabel(m_texts, timer);
}

QString SettingsBridge::impactTone(const QString &impact) const
{
    // The enum becomes the string QML uses. high is returned after the switch, so it also covers
    // any value not listed.
    switch (corvane::impactTone(m_texts, impact)) {
    case ImpactTone::low:
        return QStringLiteral("low");
    case ImpactTone::medium:
        return QStringLiteral("medium");
    case ImpactTone::high:
        break;
    }
    return QStringLiteral("high");
}

QString SettingsBridge::setAvatar(const QUrl &file)
{
    // A non-local URL is passed on as its full string form.
    const QString source = file.isLocalFile() ? file.toLocalFile() : file.toString();
    const AvatarImport imported = importAvatar(source, m_session.avatarDir());
    if (!imported.path) {
        return m_texts.avatarNotPicture();
    }
    const QString previous = avatarPath();
    // The new path is stored before the old file is removed, so the avatar never points at a
    // deleted file. The path check also keeps a re-import of the same file from removing what was
    // just stored.
    m_session.settings().setAvatarPath(*imported.path);
    // The copy it replaces is ours to remove; a picture elsewhere is not.
    if (!previous.isEmpty() && previous != *imported.path && isInside(previous, m_session.avatarDir())) {
        QFile::remove(previous);
    }
    return {};
}

void SettingsBridge::logout()
{
    runLogout();
}

// logout() drops the returned task. Any error is only logged, and loggedOut is emitted whether or
// not the erase succeeded.
QCoro::Task<> SettingsBridge::runLogout()
{
    try {
        auto erasing = m_session.logout();
        co_await erasing;
    } catch (const std::exception &e) {
        log(QStringLiteral("SettingsScreen"), QStringLiteral("ERROR logout: ") + QString::fromUtf8(e.what()));
    }
    Q_EMIT loggedOut();
}

} // namespace corvane
