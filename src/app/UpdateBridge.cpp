/*
 * Exposes the update store to QML. The getters read its current state, and its changed signal is
 * passed on as the bridge's own. A check asked for before the settings are loaded is held until
 * they are.
 */
#include "UpdateBridge.h"

#include "AppRoot.h"
#include "stores/SettingsNotifier.h"
#include "stores/update/UpdateNotifier.h"

#include <QQmlEngine>

namespace corvane {

UpdateBridge::UpdateBridge(UpdateNotifier &updates, SettingsNotifier &settings, QObject *parent)
    : QObject(parent), m_updates(updates), m_settings(settings)
{
    connect(&m_updates, &UpdateNotifier::changed, this, &UpdateBridge::changed);
}

UpdateBridge *UpdateBridge::create(QQmlEngine *, QJSEngine *)
{
    UpdateBridge *bridge = AppRoot::instance().updates();
    // C++ ownership keeps the QML engine from deleting the app root's bridge.
    QQmlEngine::setObjectOwnership(bridge, QQmlEngine::CppOwnership);
    return bridge;
}

QString UpdateBridge::status() const
{
    return updateStatusName(m_updates.state().status);
}

QString UpdateBridge::latestVersion() const
{
    return m_updates.state().latestVersion.value_or(QString());
}

QString UpdateBridge::shortenChangelog(const QString &text)
{
    constexpr qsizetype kLimit = 200;
    // A 250-character changelog becomes its first 200 characters plus "...", 203 in all; one of
    // exactly 200 stays as it is.
    return text.size() > kLimit ? text.left(kLimit) + QStringLiteral("...") : text;
}

QString UpdateBridge::changelogPreview() const
{
    return shortenChangelog(m_updates.state().changelog.value_or(QString()));
}

double UpdateBridge::downloadProgress() const
{
    return m_updates.state().downloadProgress;
}

QString UpdateBridge::errorMessage() const
{
    return m_updates.state().errorMessage.value_or(QString());
}

bool UpdateBridge::managedBySystem() const
{
    return m_updates.channel() == UpdateChannel::systemPackages;
}

bool UpdateBridge::enabled() const
{
    return m_updates.channel() != UpdateChannel::disabled;
}

void UpdateBridge::checkForUpdates()
{
    if (!m_settings.isLoaded()) {
        // Repeated early calls connect only once. On load, the single-shot connection calls this
        // method again, which now passes the test and starts the check.
        if (!m_checkWaiting) {
            m_checkWaiting = true;
            connect(&m_settings, &SettingsNotifier::loaded, this, &UpdateBridge::checkForUpdates,
                    Qt::SingleShotConnection);
        }
        return;
    }
    m_checkWaiting = false;
    m_updates.checkForUpdates();
}

void UpdateBridge::downloadAndPrepareUpdate()
{
    m_updates.downloadAndPrepareUpdate();
}

void UpdateBridge::applyUpdate()
{
    m_updates.applyUpdate();
}

} // namespace corvane
