#pragma once

#include "i18n/AppLocale.h"

#include <QObject>

namespace corvane {

class PreferencesStore;

// The language of the user interface. Starts as `initial` (Russian unless
// told otherwise, the app gives the system's language); the stored choice
// arrives on the next turn of the event loop and wins.
class LocaleNotifier : public QObject {
    Q_OBJECT
public:
    explicit LocaleNotifier(PreferencesStore &prefs, const AppLocale &initial = AppLocale::russian(),
                            QObject *parent = nullptr);

    const AppLocale &state() const { return m_state; }
    void setLocale(const AppLocale &locale);
    bool isLoaded() const { return m_loaded; }

Q_SIGNALS:
    void changed();
    void loaded();

private:
    void _load();

    PreferencesStore &m_prefs;
    AppLocale m_state;
    bool m_loaded = false;
};

} // namespace corvane
