/*
 * Compares dotted version strings by their first three numeric components, treating anything
 * unparsable as zero.
 */
#include "stores/update/VersionCompare.h"

#include <QStringList>

namespace corvane {
namespace {

// Examples: " 12 " gives 12, "-3" gives -3 and "0x1F" gives 31. "1a" gives 0, and so does "",
// because toLongLong fails on empty text.
qint64 component(const QString &text)
{
    QString number = text.trimmed();
    bool negative = false;
    if (number.startsWith(QLatin1Char('+')) || number.startsWith(QLatin1Char('-'))) {
        negative = number.startsWith(QLatin1Char('-'));
        number = number.mid(1);
    }
    int base = 10;
    if (number.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        base = 16;
        number = number.mid(2);
    }
    // toLongLong would take its own sign and white space: only digits remain here.
    for (QChar c : number) {
        // QChar::isDigit also accepts non-ASCII digits, so the test against 0x7f rejects those.
        if (!(c.isDigit() || (base == 16 && QStringLiteral("abcdefABCDEF").contains(c))) || c.unicode() > 0x7f) {
            return 0;
        }
    }
    bool ok = false;
    const qint64 value = number.toLongLong(&ok, base);
    if (!ok) {
        return 0;
    }
    return negative ? -value : value;
}

} // namespace

qint64 compareVersions(const QString &a, const QString &b)
{
    const QStringList left = a.split(QLatin1Char('.'));
    const QStringList right = b.split(QLatin1Char('.'));
    for (qsizetype i = 0; i < 3; ++i) {
        const qint64 x = i < left.size() ? component(left[i]) : 0;
        const qint64 y = i < right.size() ? component(right[i]) : 0;
        if (x != y) {
            return x > y ? 1 : -1;
        }
    }
    return 0;
}

} // namespace corvane
