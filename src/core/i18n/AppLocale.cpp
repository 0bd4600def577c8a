/*
 * Holds the fixed list of interface languages and picks one of them from a code or from a system
 * locale. Every lookup returns a reference to an entry of that single static list. Any input that
 * matches no entry falls back to the first entry, "ru".
 */
#include "i18n/AppLocale.h"

#include "i18n/LanguageCode.h"

namespace corvane {

QString AppLocale::displayName() const
{
    // For example, "🇬🇧" + " " + "English" gives "🇬🇧 English".
    return flag + QLatin1Char(' ') + nativeName;
}

const QList<AppLocale> &AppLocale::supported()
{
    // Built once and never changed, so returned references stay valid for the whole run. The order
    // is the picker's order, and russian() depends on "ru" being first.
    static const QList<AppLocale> locales{
        {QStringLiteral("ru"), QStringLiteral("Русский"), QStringLiteral("🇷🇺")},
        {QStringLiteral("en"), QStringLiteral("English"), QStringLiteral("🇬🇧")},
        {QStringLiteral("de"), QStringLiteral("Deutsch"), QStringLiteral("🇩🇪")},
        {QStringLiteral("fr"), QStringLiteral("Français"), QStringLiteral("🇫🇷")},
        {QStringLiteral("es"), QStringLiteral("Español"), QStringLiteral("🇪🇸")},
        {QStringLiteral("zh"), QStringLiteral("中文"), QStringLiteral("🇨🇳")},
        {QStringLiteral("ja"), QStringLiteral("日本語"), QStringLiteral("🇯🇵")},
        {QStringLiteral("ko"), QStringLiteral("한국어"), QStringLiteral("🇰🇷")},
        {QStringLiteral("ar"), QStringLiteral("العربية"), QStringLiteral("🇸🇦")},
        {QStringLiteral("pt"), QStringLiteral("Português"), QStringLiteral("🇧🇷")},
        {QStringLiteral("it"), QStringLiteral("Italiano"), QStringLiteral("🇮🇹")},
        {QStringLiteral("tr"), QStringLiteral("Türkçe"), QStringLiteral("🇹🇷")},
        {QStringLiteral("uk"), QStringLiteral("Українська"), QStringLiteral("🇺🇦")},
        {QStringLiteral("pl"), QStringLiteral("Polski"), QStringLiteral("🇵🇱")},
        {QStringLiteral("nl"), QStringLiteral("Nederlands"), QStringLiteral("🇳🇱")},
    };
    return locales;
}

const AppLocale &AppLocale::russian()
{
    return supported().front();
}

const AppLocale &AppLocale::fromCode(const QString &code)
{
    // A linear scan of the 15 entries with an exact, case-sensitive match, so "EN" finds nothing
    // and ends at "ru".
    for (const AppLocale &locale : supported()) {
        if (locale.code == code) {
            return locale;
        }
    }
    return russian();
}

const AppLocale &AppLocale::forSystem(const QLocale &system)
{
    // The C locale (no language set) has no language of its own.
    if (system.language() == QLocale::C) {
        // The C locale is sent straight to "ru" without asking for a language code.
        return russian();
    }
    // For example, pt_BR gives "pt" and the Português entry, while a Swedish system gives "sv",
    // which is not in the list, so the result is "ru".
    return fromCode(canonicalLanguageCode(system));
}

} // namespace corvane
