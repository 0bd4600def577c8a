/*
 * Holds the interface language. It starts from the given locale, then the deferred _load replaces
 * it with the stored code, taking the code over from the older key if needed. setLocale emits
 * changed before it writes the preference.
 */
#include "stores/LocaleNotifier.h"

#include "storage/PreferencesStore.h"
#include "stores/PreferenceMigration.h"

#include <QTimer>

namespace corvane {
namespace {
const QString kKey = QStringLiteral("cv_locale_1");
const QString kOlderKey = QStringLiteral("cv_locale");
} // namespace

LocaleNotifier::LocaleNotifier(PreferencesStore &prefs, const AppLocale &initial, QObject *parent)
    : QObject(parent), m_prefs(prefs), m_state(initial)
{
    QTimer::singleShot(0, this, &LocaleNotifier::_load);
}

void LocaleNotifier::_load()
{
    try {
        // takeOverText throws when either key holds a boolean. The catch keeps the current locale,
        // and loaded is still emitted.
        if (const auto code = takeOverText(m_prefs, kKey, kOlderKey)) {
            m_state = AppLocale::fromCode(*code);
            Q_EMIT changed();
        }
    } catch (const std::exception &) {
        // A value of the wrong kind: keep the current language.
    }
    m_loaded = true;
    Q_EMIT loaded();
}

void LocaleNotifier::setLocale(const AppLocale &locale)
{
    // The state and the stored code are whatever fromCode returns for the given code.
    m_state = AppLocale::fromCode(locale.code);
    Q_EMIT changed();
    m_prefs.setString(kKey, m_state.code);
}

} // namespace corvane
