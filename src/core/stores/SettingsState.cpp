/*
 * Builds changed copies of SettingsState and maps a stored auto-delete timer onto one of four
 * canonical values. copyWith only reads the current state, and normalizeAutoDeleteTimer compares
 * the whole text against a fixed table.
 */
#include "stores/SettingsState.h"

#include <QStringList>

#include <array>

namespace corvane {

SettingsState SettingsState::copyWith(const Changes &c) const
{
    // Starts from a full copy, so every field absent from the Changes keeps its current value.
    SettingsState next = *this;
    if (c.torEnabled) next.torEnabled = *c.torEnabled;
    if (c.p2pEnabled) next.p2pEnabled = *c.p2pEnabled;
    if (c.autoDeleteEnabled) next.autoDeleteEnabled = *c.autoDeleteEnabled;
    if (c.autoDeleteTimer) next.autoDeleteTimer = *c.autoDeleteTimer;
    if (c.notificationsSound) next.notificationsSound = *c.notificationsSound;
    if (c.notificationsVibration) next.notificationsVibration = *c.notificationsVibration;
    if (c.notificationsPreview) next.notificationsPreview = *c.notificationsPreview;
    // The engaged optional is assigned as it stands, so copyWith has no way to reset avatarPath to
    // empty.
    if (c.avatarPath) next.avatarPath = c.avatarPath;
    if (c.torProxy) next.torProxy = *c.torProxy;
    return next;
}

QString normalizeAutoDeleteTimer(const std::optional<QString> &value)
{
    if (!value) {
        return QStringLiteral("24h");
    }
    struct Row {
        const char *canonical;
        std::initializer_list<const char *> labels;
    };
    // Built once, on the first call. Each row lists its canonical value among its own labels, so a
    // value that is already canonical maps to itself.
    static const std::array<Row, 4> rows = {{
        {"5m", {"5m", "5 минут", "5 minutes", "5 Minuten", "5 دقائق", "5分", "5분", "5 minutos", "5 minuti",
                "5 dakikalar", "5 хвилин", "5 minut", "5 minuten"}},
        {"1h", {"1h", "1 час", "1 hour", "1 Stunde", "1 heure", "1 hora", "1時間", "1시간", "1 ساعة", "1 ora",
                "1 saat", "1 година", "1 godzina", "1 uur"}},
        {"24h", {"24h", "24 часа", "24 hours", "24 Stunden", "24 heures", "24 horas", "24時間", "24시간",
                 "24 ساعة", "24 ore", "24 saat", "24 години", "24 godziny", "24 uur"}},
        {"7d", {"7d", "7 дней", "7 days", "7 Tage", "7 jours", "7 días", "7日", "7일", "7 أيام", "7 giorni",
                "7 gün", "7 днів", "7 dni", "7 dagen"}},
    }};
    for (const Row &row : rows) {
        for (const char *label : row.labels) {
            // Rows and labels are tried in order, and the first exact, case-sensitive match wins;
            // for example "24h" comes back as "24h".
            if (*value == QString::fromUtf8(label)) {
                return QString::fromLatin1(row.canonical);
            }
        }
    }
    return *value;
}

} // namespace corvane
