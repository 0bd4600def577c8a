#pragma once

#include "stores/SettingsState.h"

#include <QObject>

namespace corvane {

class PreferencesStore;

// Holds the settings and writes all of them back after every change.
// Starts with the defaults; the stored values arrive on the next turn of the
// event loop.
class SettingsNotifier : public QObject {
    Q_OBJECT
public:
    explicit SettingsNotifier(PreferencesStore &prefs, QObject *parent = nullptr);

    const SettingsState &state() const { return m_state; }
    bool isLoaded() const { return m_loaded; }

    void setTorEnabled(bool value);
    void setP2pEnabled(bool value);
    void setAutoDelete(bool enabled, const QString &timer);
    void setNotifications(std::optional<bool> sound, std::optional<bool> vibration, std::optional<bool> preview);
    void setAvatarPath(const QString &path);
    // The Tor proxy, "HOST:PORT" (checked by the caller).
    void setTorProxy(const QString &hostAndPort);
    // Back to the defaults without writing anything: the account that chose
    // the values is gone (its preferences were erased).
    void forget();

Q_SIGNALS:
    void changed();
    void loaded();

private:
    void _load();
    void _migrateSettings();
    void _save();
    void replace(const SettingsState &next);

    PreferencesStore &m_prefs;
    SettingsState m_state;
    bool m_loaded = false;
};

} // namespace corvane
