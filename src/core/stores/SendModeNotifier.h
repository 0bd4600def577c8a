#pragma once

#include "i18n/SendMode.h"

#include <QObject>

namespace corvane {

class PreferencesStore;

// Which key combination sends a message. Starts as Enter; the stored choice
// arrives on the next turn of the event loop.
class SendModeNotifier : public QObject {
    Q_OBJECT
public:
    explicit SendModeNotifier(PreferencesStore &prefs, QObject *parent = nullptr);

    SendMode state() const { return m_state; }
    void setMode(SendMode mode);
    bool isLoaded() const { return m_loaded; }

Q_SIGNALS:
    void changed();
    void loaded();

private:
    void _load();

    PreferencesStore &m_prefs;
    SendMode m_state = SendMode::enter;
    bool m_loaded = false;
};

} // namespace corvane
