#pragma once

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QString>

namespace corvane {

// The message text as rich text with its http and https addresses as links
// (everything else escaped, line breaks kept); empty when it holds none, so
// the bubble shows the plain text.
QString linkedHtml(const QString &text);

// How many days before `today` the day is (0 today, 1 yesterday; negative
// for a day after today).
qint64 daysAgo(const QDate &day, const QDate &today);

// A day separator's date, written as the interface's language writes dates.
QString dayText(const QDate &day, const QLocale &locale);

// Date and time in full, for the hover and the message's info: the date as
// the language writes it, the time as "HH:mm:ss" like the bubbles' clock.
QString fullDateTime(const QDateTime &time, const QLocale &locale);

} // namespace corvane
