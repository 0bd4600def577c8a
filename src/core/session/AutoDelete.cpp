/*
 * Removes chat messages older than the lifetime the settings choose. It re-checks whenever the
 * settings change or load, the chats load, the timer fires or setActive is called. purgeNow does
 * the work and returns zero whenever it may not act.
 */
#include "session/AutoDelete.h"

#include "logging/Log.h"
#include "stores/SettingsNotifier.h"
#include "stores/chat/ChatNotifier.h"

namespace corvane {

// Without a given clock, the current UTC time is used.
AutoDelete::AutoDelete(SettingsNotifier &settings, ChatNotifier &chat, Clock clock,
                       std::chrono::milliseconds tick, QObject *parent)
    : QObject(parent), m_settings(settings), m_chat(chat),
      m_clock(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTimeUtc(); }))
{
    connect(&m_settings, &SettingsNotifier::changed, this, &AutoDelete::purgeNow);
    connect(&m_settings, &SettingsNotifier::loaded, this, &AutoDelete::purgeNow);
    connect(&m_chat, &ChatNotifier::loaded, this, &AutoDelete::purgeNow);
    m_tick.setInterval(tick);
    connect(&m_tick, &QTimer::timeout, this, &AutoDelete::purgeNow);
    m_tick.start();
    purgeNow();
}

std::optional<std::chrono::minutes> AutoDelete::lifetimeOf(const QString &timer)
{
    using namespace std::chrono;
    if (timer == QLatin1String("5m")) {
        return minutes(5);
    }
    if (timer == QLatin1String("1h")) {
        return hours(1);
    }
    if (timer == QLatin1String("24h")) {
        return hours(24);
    }
    if (timer == QLatin1String("7d")) {
        return hours(24 * 7);
    }
    return std::nullopt;
}

void AutoDelete::setActive(bool active)
{
    m_active = active;
    purgeNow();
}

int AutoDelete::purgeNow()
{
    const SettingsState &settings = m_settings.state();
    if (!m_active || !m_settings.isLoaded() || !m_chat.isLoaded() || !settings.autoDeleteEnabled) {
        return 0;
    }
    const std::optional<std::chrono::minutes> lifetime = lifetimeOf(settings.autoDeleteTimer);
    if (!lifetime) {
        // Deleting on a guess would lose messages the user meant to keep.
        if (m_warnedTimer != settings.autoDeleteTimer) {
            m_warnedTimer = settings.autoDeleteTimer;
            log(QStringLiteral("AutoDelete"), QStringLiteral("WARNING: unknown auto-delete timer, nothing deleted"));
        }
        return 0;
    }
    // For "1h" and a clock at 12:00 UTC the cutoff is 11:00, and every message before it is
    // removed.
    const QDateTime cutoff = m_clock().addMSecs(-std::chrono::milliseconds(*lifetime).count());
    return m_chat.removeMessagesBefore(cutoff);
}

} // namespace corvane
