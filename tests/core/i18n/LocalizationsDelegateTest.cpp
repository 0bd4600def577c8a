/*
 * Checks how language names are reduced to a canonical code and how the localization delegate uses
 * that code. canonicalLanguageCode keeps the language part of a name or QLocale and renames
 * deprecated codes. The delegate accepts a name only when its code is one of the app's languages.
 * It loads an S accessor for that code through an already finished future, and it asks to be
 * reloaded every time.
 */
#include "i18n/LocalizationsDelegate.h"

#include "CatalogueKeys.h"
#include "i18n/LanguageCode.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(LanguageCode, CanonicalFormKeepsTheLanguageAndReplacesDeprecatedSubtags)
{
    // The name is cut at the first '-' or '_', and old codes are then renamed (iw to he, in to id,
    // mo to ro, ji to yi, jw to jv). Case is never folded, so "PT" stays "PT" and "En-gb" gives
    // "En".
    const struct {
        const char *name;
        const char *code;
    } cases[]{
        {"pt", "pt"},    {"pt-BR", "pt"}, {"pt_PT", "pt"}, {"zh-Hans-CN", "zh"}, {"iw", "he"},
        {"iw-IL", "he"}, {"in", "id"},    {"mo", "ro"},    {"ji", "yi"},         {"jw", "jv"},
        {"PT", "PT"},    {"En-gb", "En"}, {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(canonicalLanguageCode(QString::fromLatin1(c.name)), c.code);
    }
    EXPECT_EQ(canonicalLanguageCode(QLocale("iw")), "he");
    EXPECT_EQ(canonicalLanguageCode(QLocale(QLocale::Portuguese, QLocale::Portugal)), "pt");
}

TEST(CorvaneLocalizationsDelegate, SupportsExactlyTheCanonicalCodesOfTheLanguageList)
{
    const CorvaneLocalizationsDelegate delegate;
    // "he" and its old spellings are canonical but missing from the language list, and the
    // case-sensitive match rejects "PT" and "En". Region and script parts are ignored, so
    // "zh-Hant-TW" passes.
    const struct {
        const char *name;
        bool supported;
    } cases[]{
        {"ru", true},     {"nl", true},         {"pt", true},    {"pt-BR", true}, {"pt_PT", true},
        {"uk-UA", true},  {"zh-Hant-TW", true}, {"en_US", true}, {"he", false},   {"iw", false},
        {"iw-IL", false}, {"PT", false},        {"En", false},   {"in", false},   {"mo", false},
        {"xx", false},    {"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(delegate.isSupported(QString::fromLatin1(c.name)), c.supported);
    }
    EXPECT_TRUE(delegate.isSupported(QLocale(QLocale::Portuguese, QLocale::Brazil)));
    // Austrian German is accepted even though the list names no such region, because only the
    // language part counts.
    EXPECT_TRUE(delegate.isSupported(QLocale(QLocale::German, QLocale::Austria)));
    EXPECT_FALSE(delegate.isSupported(QLocale(QLocale::Hebrew)));
    EXPECT_FALSE(delegate.isSupported(QLocale("iw_IL")));
}

TEST(CorvaneLocalizationsDelegate, LoadHandsOutAFinishedAccessorForTheCanonicalCode)
{
    const CorvaneLocalizationsDelegate delegate;
    // load does not consult isSupported: "iw" still yields an accessor whose code is the canonical
    // "he".
    const struct {
        QFuture<std::shared_ptr<S>> future;
        const char *code;
    } cases[]{
        {delegate.load(QStringLiteral("en-US")), "en"},
        {delegate.load(QStringLiteral("iw")), "he"},
        {delegate.load(QLocale(QLocale::Portuguese, QLocale::Brazil)), "pt"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        // The future must already be finished, so result() never blocks.
        ASSERT_TRUE(c.future.isFinished());
        const std::shared_ptr<S> s = c.future.result();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->languageCode(), c.code);
    }
    EXPECT_EQ(delegate.load(QStringLiteral("en-US")).result()->settings(), "Settings");
    // Two loads of the same code return distinct S objects, so every call builds a fresh accessor.
    EXPECT_NE(delegate.load(QStringLiteral("de")).result(), delegate.load(QStringLiteral("de")).result());
}

TEST(CorvaneLocalizationsDelegate, AlwaysReloads)
{
    const CorvaneLocalizationsDelegate delegate;
    const CorvaneLocalizationsDelegate other;
    // shouldReload answers true even when the delegate is compared with itself.
    EXPECT_TRUE(delegate.shouldReload(delegate));
    EXPECT_TRUE(delegate.shouldReload(other));
}

} // namespace
} // namespace corvane
