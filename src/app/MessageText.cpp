/*
 * Text helpers for message bubbles: linkedHtml turns http and https addresses in plain text into
 * anchors, and the date helpers write days and times with the given locale, in local time.
 */
#include "MessageText.h"

#include <QRegularExpression>

namespace corvane {

QString linkedHtml(const QString &text)
{
    static const QRegularExpression address(QStringLiteral(R"(\bhttps?://[^\s<>"]+)"),
                                            QRegularExpression::CaseInsensitiveOption);
    QString html;
    qsizetype done = 0;
    bool linked = false;
    auto it = address.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        QString url = match.captured();
        // Punctuation that ends a sentence is not part of the address.
        while (!url.isEmpty() && QStringLiteral(".,;:!?)]}'").contains(url.back())) {
            url.chop(1);
        }
        if (url.indexOf(QStringLiteral("://")) + 3 >= url.size()) {
            continue;
        }
        // The text between the previous address and this one is escaped. done moves to the end of
        // the trimmed address, so the chopped punctuation comes out as plain text.
        html += text.mid(done, match.capturedStart() - done).toHtmlEscaped();
        const QString escaped = url.toHtmlEscaped();
        html += QStringLiteral("<a href=\"%1\">%1</a>").arg(escaped);
        done = match.capturedStart() + url.size();
        linked = true;
    }
    if (!linked) {
        return {};
    }
    html += text.mid(done).toHtmlEscaped();
    // Line breaks become <br> only after escaping, since rich text would otherwise join the lines.
    html.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    return html;
}

qint64 daysAgo(const QDate &day, const QDate &today)
{
    // Example: from 4 May to 6 May gives 2.
    return day.daysTo(today);
}

QString dayText(const QDate &day, const QLocale &locale)
{
    return locale.toString(day, QLocale::LongFormat);
}

QString fullDateTime(const QDateTime &time, const QLocale &locale)
{
    // The date as the language writes it; the time on the bubbles' 24-hour
    // clock, with seconds.
    const QDateTime local = time.toLocalTime();
    return locale.toString(local.date(), QLocale::LongFormat) + QLatin1Char(' ') +
           local.time().toString(QStringLiteral("HH:mm:ss"));
}

} // namespace corvane
