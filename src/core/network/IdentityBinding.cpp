/*
 * Turns an identity-binding result into a sentence for the user, preferring an explanation of the
 * clock offset over the raw error text.
 */
#include "network/IdentityBinding.h"

#include <cstdlib>

namespace corvane {

QString clockOffsetText(std::chrono::milliseconds relayMinusLocal)
{
    const qint64 ms = relayMinusLocal.count();
    // Seconds are truncated, then shown from 120 s on as minutes rounded to the nearest: 150 s
    // gives (150+30)/60 = 3, and 149 s gives 2. An offset of -1,200,000 ms means this clock is
    // ahead: "20 minutes ahead of the relay's".
    const qint64 seconds = std::llabs(ms) / 1000;
    QString amount;
    if (seconds >= 120) {
        const qint64 minutes = (seconds + 30) / 60;
        amount = QString::number(minutes) + QStringLiteral(" minutes");
    } else {
        amount = QString::number(seconds) + (seconds == 1 ? QStringLiteral(" second") : QStringLiteral(" seconds"));
    }
    // The relay ahead of us means our clock is behind.
    return amount + (ms < 0 ? QStringLiteral(" ahead of") : QStringLiteral(" behind")) +
           QStringLiteral(" the relay's");
}

QString IdentityBinding::reason() const
{
    if (bound) {
        return QString();
    }
    // The clock offset wins even when error also holds text; a bound result always gives an empty
    // string.
    if (clockOffset) {
        return QStringLiteral("this computer's clock is ") + clockOffsetText(*clockOffset) +
               QStringLiteral(", so the relay refused its signed request; set the clock right");
    }
    return error;
}

} // namespace corvane
