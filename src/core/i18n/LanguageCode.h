#pragma once

#include <QLocale>
#include <QString>

namespace corvane {

// The language part of a locale name ("pt-BR", "pt_BR", "zh-Hans-CN" give
// "pt", "pt", "zh") in its canonical form: a deprecated language subtag is
// replaced by its current one ("iw" -> "he", "in" -> "id", "mo" -> "ro").
// The letter case is kept as given, so "PT" stays "PT".
QString canonicalLanguageCode(const QString &localeName);

// The canonical language code of a QLocale (QLocale already maps deprecated
// subtags when it parses a name).
QString canonicalLanguageCode(const QLocale &locale);

} // namespace corvane
