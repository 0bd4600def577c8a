/*
 * Remembers in preferences, under a single key, that a relay was found ready for a given pair of
 * public keys, and trusts this for one hour. The stored value is the subject, a bar, and the time
 * in milliseconds when it was remembered. isKnown() accepts it only when the subject matches
 * exactly and the age is at least zero and under 3,600,000 ms.
 */
#include "stores/chat/RelayReadiness.h"

#include "storage/PreferencesStore.h"

#include <QDateTime>

namespace corvane {
namespace {

const QString kKey = QStringLiteral("cv_relay_ready_1");
constexpr qint64 kValidMs = 60 * 60 * 1000;

} // namespace

QString RelayReadiness::subject(const QString &relay, const QString &x25519PublicKey, const QString &ed25519PublicKey)
{
    return relay + QLatin1Char('|') + x25519PublicKey + QLatin1Char('|') + ed25519PublicKey;
}

bool RelayReadiness::isKnown(const QString &subject) const
{
    const std::optional<QString> stored = m_prefs.getString(kKey);
    if (!stored) {
        return false;
    }
    // The last bar is used because the subject itself contains bars: "relay|x|e|5000" splits into
    // subject "relay|x|e" and time 5000.
    const qsizetype split = stored->lastIndexOf(QLatin1Char('|'));
    if (split < 0 || stored->left(split) != subject) {
        return false;
    }
    bool isNumber = false;
    const qint64 at = stored->mid(split + 1).toLongLong(&isNumber);
    const qint64 age = QDateTime::currentMSecsSinceEpoch() - at;
    // A negative age, when the clock went back, counts as unknown.
    return isNumber && age >= 0 && age < kValidMs;
}

void RelayReadiness::remember(const QString &subject)
{
    m_prefs.setString(kKey, subject + QLatin1Char('|') + QString::number(QDateTime::currentMSecsSinceEpoch()));
}

void RelayReadiness::forget()
{
    if (m_prefs.containsKey(kKey)) {
        m_prefs.remove(kKey);
    }
}

} // namespace corvane
