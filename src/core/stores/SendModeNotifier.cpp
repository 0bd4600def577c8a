#include "stores/SendModeNotifier.h"

#include "storage/PreferencesStore.h"
#include "stores/PreferenceMigration.h"

#include <QTimer>

namespace corvane {
namespace {
const QString kKey = QStringLiteral("cv_send_mode_1");
const QString kOlderKey = QStringLiteral("cv_send_mode");
} // namespace

SendModeNotifier::SendModeNotifier(PreferencesStore &prefs, QObject *parent) : QObject(parent), m_prefs(prefs)
{
    QTimer::singleShot(0, this, &SendModeNotifier::_load);
}

void SendModeNotifier::_load()
{
    try {
        // Only "ctrlEnter" changes anything; every other value means Enter.
        if (takeOverText(m_prefs, kKey, kOlderKey) == QStringLiteral("ctrlEnter")) {
            m_state = SendMode::ctrlEnter;
            Q_EMIT changed();
        }
    } catch (const std::exception &) {
        // A value of the wrong kind: keep the current mode.
    }
    m_loaded = true;
    Q_EMIT loaded();
}

void SendModeNotifier::setMode(SendMode mode)
{
    m_state = mode;
    Q_EMIT changed();
    m_prefs.setString(kKey, mode == SendMode::enter ? QStringLiteral("enter") : QStringLiteral("ctrlEnter"));
}

} // namespace corvane
