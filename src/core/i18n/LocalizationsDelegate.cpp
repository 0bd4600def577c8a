/*
 * Answers support and load requests for the user interface by first reducing the locale to its
 * canonical language code. Support means an exact match against AppLocale::supported(). Loading
 * wraps a new S for that code in a future that is already finished. Both overloads of each call
 * share the same private step.
 */
#include "i18n/LocalizationsDelegate.h"

#include "i18n/AppLocale.h"
#include "i18n/LanguageCode.h"

#include <algorithm>

namespace corvane {

bool CorvaneLocalizationsDelegate::isSupported(const QString &localeName) const
{
    // The text path also replaces deprecated subtags, so "iw_IL" is checked as "he".
    return isSupportedCode(canonicalLanguageCode(localeName));
}

bool CorvaneLocalizationsDelegate::isSupported(const QLocale &locale) const
{
    return isSupportedCode(canonicalLanguageCode(locale));
}

QFuture<std::shared_ptr<S>> CorvaneLocalizationsDelegate::load(const QString &localeName) const
{
    return loadCode(canonicalLanguageCode(localeName));
}

QFuture<std::shared_ptr<S>> CorvaneLocalizationsDelegate::load(const QLocale &locale) const
{
    return loadCode(canonicalLanguageCode(locale));
}

bool CorvaneLocalizationsDelegate::shouldReload(const CorvaneLocalizationsDelegate & /*old*/) const
{
    // The old delegate is never looked at.
    return true;
}

bool CorvaneLocalizationsDelegate::isSupportedCode(const QString &languageCode)
{
    const QList<AppLocale> &locales = AppLocale::supported();
    // The match is case-sensitive, so "PT" or "pt-BR" passed here unreduced would not match.
    return std::any_of(locales.begin(), locales.end(),
                       [&](const AppLocale &locale) { return locale.code == languageCode; });
}

QFuture<std::shared_ptr<S>> CorvaneLocalizationsDelegate::loadCode(const QString &languageCode)
{
    // The future is finished when it returns, and each call makes a fresh S with no QObject
    // parent, owned only by the shared_ptr. The code is not checked against the supported list, so
    // any unsupported code falls back to Russian texts.
    return QtFuture::makeReadyFuture(std::make_shared<S>(languageCode));
}

} // namespace corvane
