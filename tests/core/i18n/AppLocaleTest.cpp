/*
 * Checks the application's language list against a fixed table: the order, code, native name and
 * flag of every entry, and how a display name is built. It also checks how fromCode picks an
 * entry, that equality goes by code alone, and that the text catalogue holds the same languages in
 * the same order.
 */
#include "i18n/AppLocale.h"

#include "CatalogueKeys.h"
#include "i18n/TextCatalogue.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// A flag emoji spelled from its two country letters as regional indicators.
QString flagOf(const char (&country)[3])
{
    QString flag;
    for (int i = 0; i < 2; ++i) {
        // 0x1F1E6 is the regional indicator for A, so each letter adds its distance from 'A': "DE"
        // gives 0x1F1E9 followed by 0x1F1EA.
        const char32_t indicator = 0x1F1E6 + char32_t(country[i] - 'A');
        flag += QString::fromUcs4(&indicator, 1);
    }
    return flag;
}

struct Expected {
    const char *code;
    const char *nativeName;
    // Two letters plus the terminator, which flagOf's array-reference parameter requires.
    const char country[3];
};

TEST(AppLocale, SupportedListsTheFifteenLanguagesInPickerOrder)
{
    const std::vector<Expected> expected{
        {"ru", "Русский", "RU"},    {"en", "English", "GB"},  {"de", "Deutsch", "DE"},
        {"fr", "Français", "FR"},   {"es", "Español", "ES"},  {"zh", "中文", "CN"},
        {"ja", "日本語", "JP"},     {"ko", "한국어", "KR"},   {"ar", "العربية", "SA"},
        {"pt", "Português", "BR"},  {"it", "Italiano", "IT"}, {"tr", "Türkçe", "TR"},
        {"uk", "Українська", "UA"}, {"pl", "Polski", "PL"},   {"nl", "Nederlands", "NL"},
    };
    const QList<AppLocale> &supported = AppLocale::supported();
    // Asserted rather than expected, so the loop below never indexes past the end of supported.
    ASSERT_EQ(supported.size(), qsizetype(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].code);
        EXPECT_EQ(supported[qsizetype(i)].code, QString::fromUtf8(expected[i].code));
        EXPECT_EQ(supported[qsizetype(i)].nativeName, QString::fromUtf8(expected[i].nativeName));
        EXPECT_EQ(supported[qsizetype(i)].flag, flagOf(expected[i].country));
    }
}

TEST(AppLocale, DisplayNameIsFlagSpaceNativeName)
{
    EXPECT_EQ(AppLocale::fromCode("de").displayName(), flagOf("DE") + " Deutsch");
    EXPECT_EQ(AppLocale::fromCode("ar").displayName(), flagOf("SA") + QString::fromUtf8(" العربية"));
}

TEST(AppLocale, FromCodeMatchesExactlyElseRussian)
{
    // Compares addresses, so fromCode must return a reference into the supported list itself;
    // index 12 is "uk" in the table above.
    EXPECT_EQ(&AppLocale::fromCode("uk"), &AppLocale::supported()[12]);
    // A wrong case, a region suffix, an unlisted language, an empty code and a leading space all
    // fail to match, and each must yield the very same Russian entry.
    for (const char *unknown : {"DE", "de-DE", "he", "", " ru"}) {
        SCOPED_TRACE(unknown);
        EXPECT_EQ(&AppLocale::fromCode(QString::fromUtf8(unknown)), &AppLocale::russian());
    }
    EXPECT_EQ(AppLocale::russian().code, "ru");
}

TEST(AppLocale, EntriesAreEqualByCode)
{
    AppLocale copy = AppLocale::fromCode("fr");
    copy.nativeName = "francais";
    // Changing nativeName leaves the copy equal, which shows that operator== compares codes only.
    EXPECT_EQ(copy, AppLocale::fromCode("fr"));
    EXPECT_FALSE(AppLocale::fromCode("fr") == AppLocale::fromCode("es"));
}

TEST(AppLocale, CatalogueHoldsExactlyTheSupportedLanguages)
{
    QStringList codes;
    for (const AppLocale &locale : AppLocale::supported()) {
        codes.append(locale.code);
    }
    // Compared as lists, so the catalogue's language order must match the order of supported().
    EXPECT_EQ(TextCatalogue::instance().languages(), codes);
}

} // namespace
} // namespace corvane
