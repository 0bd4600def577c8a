/*
 * Holds the app settings and keeps them in preferences under keys ending in "_1". The deferred
 * _load first runs _migrateSettings if only the older Tor key exists. It then reads every setting,
 * filling in defaults, and emits loaded even after an error. Each setter builds a new state with
 * copyWith, passes it to replace (which emits changed), then writes every field through _save.
 */
#include "stores/SettingsNotifier.h"

#include "logging/Log.h"
#include "storage/PreferencesStore.h"
#include "stores/PreferenceMigration.h"

#include <QTimer>

namespace corvane {
namespace {

const QString kComponent = QStringLiteral("SettingsNotifier");

const QString kTor = QStringLiteral("cv_tor_1");
const QString kP2p = QStringLiteral("cv_p2p_1");
const QString kAutoDelete = QStringLiteral("cv_auto_delete_1");
const QString kAutoDeleteTimer = QStringLiteral("cv_auto_delete_timer_1");
const QString kNotifSound = QStringLiteral("cv_notif_sound_1");
const QString kNotifVibration = QStringLiteral("cv_notif_vibration_1");
const QString kNotifPreview = QStringLiteral("cv_notif_preview_1");
const QString kAvatar = QStringLiteral("cv_avatar_1");
const QString kTorProxy = QStringLiteral("cv_tor_proxy_1");

// The current key is the older key with "_1" appended.
QString olderKeyOf(const QString &key)
{
    // Drops the last two characters, so "cv_tor_1" becomes "cv_tor".
    return key.chopped(2);
}

} // namespace

SettingsNotifier::SettingsNotifier(PreferencesStore &prefs, QObject *parent) : QObject(parent), m_prefs(prefs)
{
    QTimer::singleShot(0, this, &SettingsNotifier::_load);
}

void SettingsNotifier::_load()
{
    try {
        // The Tor key alone decides whether migration runs: if the new Tor key exists, no older
        // key is looked at.
        if (!m_prefs.containsKey(kTor) && m_prefs.containsKey(olderKeyOf(kTor))) {
            _migrateSettings();
        }
        SettingsState loaded;
        // Absent settings get defaults: Tor off, P2P on, auto-delete off, and all notification
        // options on.
        loaded.torEnabled = readFlag(m_prefs, kTor).value_or(false);
        loaded.p2pEnabled = readFlag(m_prefs, kP2p).value_or(true);
        loaded.autoDeleteEnabled = readFlag(m_prefs, kAutoDelete).value_or(false);
        loaded.autoDeleteTimer = normalizeAutoDeleteTimer(readText(m_prefs, kAutoDeleteTimer));
        loaded.notificationsSound = readFlag(m_prefs, kNotifSound).value_or(true);
        loaded.notificationsVibration = readFlag(m_prefs, kNotifVibration).value_or(true);
        loaded.notificationsPreview = readFlag(m_prefs, kNotifPreview).value_or(true);
        loaded.avatarPath = readText(m_prefs, kAvatar);
        // An absent proxy keeps the default from SettingsState.
        loaded.torProxy = readText(m_prefs, kTorProxy).value_or(loaded.torProxy);
        replace(loaded);
    } catch (const std::exception &e) {
        // One value of the wrong kind stops the whole load, so every setting keeps its default for
        // this run.
        log(kComponent, QStringLiteral("load error: ") + QString::fromUtf8(e.what()));
    }
    m_loaded = true;
    Q_EMIT loaded();
}

void SettingsNotifier::_migrateSettings()
{
    // Only keys found under the older name are moved: the value is written first, then the older
    // key is removed. A wrong kind throws out to _load, leaving keys moved so far already moved.
    auto migrateBool = [this](const QString &key) {
        if (const auto value = readFlag(m_prefs, olderKeyOf(key))) {
            m_prefs.setBool(key, *value);
            m_prefs.remove(olderKeyOf(key));
        }
    };
    auto migrateString = [this](const QString &key) {
        if (const auto value = readText(m_prefs, olderKeyOf(key))) {
            m_prefs.setString(key, *value);
            m_prefs.remove(olderKeyOf(key));
        }
    };
    migrateBool(kTor);
    migrateBool(kP2p);
    migrateBool(kAutoDelete);
    migrateString(kAutoDeleteTimer);
    migrateBool(kNotifSound);
    migrateBool(kNotifVibration);
    migrateBool(kNotifPreview);
    migrateString(kAvatar);
}

void SettingsNotifier::_save()
{
    try {
        // Every field is written on each call, not only the one that changed.
        m_prefs.setBool(kTor, m_state.torEnabled);
        m_prefs.setBool(kP2p, m_state.p2pEnabled);
        m_prefs.setBool(kAutoDelete, m_state.autoDeleteEnabled);
        m_prefs.setString(kAutoDeleteTimer, m_state.autoDeleteTimer);
        m_prefs.setBool(kNotifSound, m_state.notificationsSound);
        m_prefs.setBool(kNotifVibration, m_state.notificationsVibration);
        m_prefs.setBool(kNotifPreview, m_state.notificationsPreview);
        // With no avatar set, no avatar preference is written and any stored value stays.
        if (m_state.avatarPath) {
            m_prefs.setString(kAvatar, *m_state.avatarPath);
        }
        m_prefs.setString(kTorProxy, m_state.torProxy);
    } catch (const std::exception &e) {
        log(kComponent, QStringLiteral("save error: ") + QString::fromUtf8(e.what()));
    }
}

void SettingsNotifier::replace(const SettingsState &next)
{
    m_state = next;
    Q_EMIT changed();
}

void SettingsNotifier::setTorEnabled(bool value)
{
    // Only the Tor field is put in the change set passed to copyWith; every other field comes from
    // the current state.
    SettingsState::Changes c;
    c.torEnabled = value;
    replace(m_state.copyWith(c));
    _save();
}

void SettingsNotifier::setP2pEnabled(bool value)
{
    SettingsState::Changes c;
    c.p2pEnabled = value;
    replace(m_state.copyWith(c));
    _save();
}

// The flag and the timer go into the same change set, so one changed emission and one _save cover
// both.
void SettingsNotifier::setAutoDelete(bool enabled, const QString &timer)
{
    SettingsState::Changes c;
    c.autoDeleteEnabled = enabled;
    c.autoDeleteTimer = timer;
    replace(m_state.copyWith(c));
    _save();
}

// The three optionals are passed to copyWith exactly as given.
void SettingsNotifier::setNotifications(std::optional<bool> sound, std::optional<bool> vibration,
                                        std::optional<bool> preview)
{
    SettingsState::Changes c;
    c.notificationsSound = sound;
    c.notificationsVibration = vibration;
    c.notificationsPreview = preview;
    replace(m_state.copyWith(c));
    _save();
}

void SettingsNotifier::setAvatarPath(const QString &path)
{
    SettingsState::Changes c;
    c.avatarPath = path;
    replace(m_state.copyWith(c));
    _save();
}

void SettingsNotifier::setTorProxy(const QString &hostAndPort)
{
    SettingsState::Changes c;
    c.torProxy = hostAndPort;
    replace(m_state.copyWith(c));
    _save();
}

void SettingsNotifier::forget()
{
    // Only memory is reset and changed emitted; nothing is written to preferences.
    replace(SettingsState{});
}

} // namespace corvane
