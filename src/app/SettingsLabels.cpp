/*
 * Builds the settings screen's labels from the texts object and the stored values. Unknown timers
 * and absent keys fall back to the stored string or to a fixed text.
 */
#include "SettingsLabels.h"

#include "i18n/S.h"

namespace corvane {

QString autoDeleteLabel(const S &texts, const QString &timer)
{
    if (timer == QLatin1String("5m")) {
        return texts.autoDelete5m();
    }
    if (timer == QLatin1String("1h")) {
        return texts.autoDelete1h();
    }
    if (timer == QLatin1String("24h")) {
        return texts.autoDelete24h();
    }
    if (timer == QLatin1String("7d")) {
        return texts.autoDelete7d();
    }
    // A timer outside the four known values is shown exactly as stored, so "2h" stays "2h".
    return timer;
}

QString autoDeleteSubtitle(const S &texts, bool enabled, const QString &timer)
{
    if (!enabled) {
        return texts.disabled();
    }
    return texts.timer() + QStringLiteral(": ") + autoDeleteLabel(texts, timer);
}

ImpactTone impactTone(const S &texts, const QString &impact)
{
    // The comparison is made with the current language's texts, so an impact text from another
    // language counts as high.
    if (impact == texts.threatImpactLow()) {
        return ImpactTone::low;
    }
    if (impact == texts.threatImpactMedium()) {
        return ImpactTone::medium;
    }
    return ImpactTone::high;
}

QString profileName(const S &texts, const std::optional<QString> &displayName)
{
    return displayName ? *displayName : texts.user();
}

QString profileIdLine(const S &texts, const std::optional<QString> &publicKey)
{
    if (!publicKey) {
        return texts.notRegistered();
    }
    // left(8) returns a shorter key whole: a five-character key gives "ID: " and those five
    // characters.
    return QStringLiteral("ID: ") + publicKey->left(8);
}

QString publicKeySubtitle(const S &texts, const std::optional<QString> &publicKey)
{
    if (!publicKey) {
        return texts.notGenerated();
    }
    return publicKey->left(16) + QStringLiteral("...");
}

} // namespace corvane
