/*
 * Reduces a locale name to its language part and replaces deprecated two-letter subtags. The text
 * overload cuts at the first '-' or '_' and then maps the result through a small fixed table. The
 * QLocale overload asks QLocale for the code directly.
 */
#include "i18n/LanguageCode.h"

#include <QHash>

namespace corvane {

namespace {

// The deprecated two-letter language subtags of the IANA language subtag
// registry and the subtags that replace them.
const QHash<QString, QString> &deprecatedLanguages()
{
    // Built once on first use; any code not in this table passes through unchanged.
    static const QHash<QString, QString> map{
        {QStringLiteral("in"), QStringLiteral("id")}, {QStringLiteral("iw"), QStringLiteral("he")},
        {QStringLiteral("ji"), QStringLiteral("yi")}, {QStringLiteral("jw"), QStringLiteral("jv")},
        {QStringLiteral("mo"), QStringLiteral("ro")},
    };
    return map;
}

} // namespace

QString canonicalLanguageCode(const QString &localeName)
{
    qsizetype end = localeName.indexOf(QLatin1Char('-'));
    const qsizetype underscore = localeName.indexOf(QLatin1Char('_'));
    // The cut is made at whichever separator comes first. For example, "zh_Hant-TW" has '_' at 2
    // and '-' at 7, so end becomes 2 and the result is "zh".
    if (end < 0 || (underscore >= 0 && underscore < end)) {
        end = underscore;
    }
    // A name with no separator is taken whole, and an empty name stays empty.
    const QString language = end < 0 ? localeName : localeName.left(end);
    // value() with a default returns the code itself when it is not deprecated. For example, "iw"
    // becomes "he" and "pt" stays "pt".
    return deprecatedLanguages().value(language, language);
}

QString canonicalLanguageCode(const QLocale &locale)
{
    return QLocale::languageToCode(locale.language());
}

} // namespace corvane
