/*
 * Checks S, the text accessor. Its Qt properties must be exactly the shown catalogue keys, in
 * catalogue order, plus languageCode. Each property and named accessor must read the same text as
 * t(key). Lookups fall back from the chosen language to Russian and then to the key itself.
 * Changing the language must emit one notification.
 */
#include "i18n/S.h"

#include "CatalogueKeys.h"
#include "i18n/TextCatalogue.h"

#include <QMetaProperty>

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(S, HasOneNamedAccessorPerShownKey)
{
    const QMetaObject &meta = S::staticMetaObject;
    QStringList accessors;
    // Starting at propertyOffset skips the properties inherited from QObject, such as objectName,
    // so only S's own properties are listed.
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
        if (QString::fromLatin1(meta.property(i).name()) != "languageCode") {
            accessors.append(QString::fromLatin1(meta.property(i).name()));
        }
    }
    EXPECT_EQ(accessors, test::allKeys(/*shownOnly=*/true));
}

TEST(S, NamedAccessorsReturnTheTextOfTheirKey)
{
    // "xx" is held by no map, so beside the own-language answers it covers the Russian ones.
    for (const char *code : {"ru", "en", "ja", "xx"}) {
        S s(QString::fromLatin1(code));
        const QMetaObject &meta = S::staticMetaObject;
        for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
            const QString key = QString::fromLatin1(meta.property(i).name());
            if (key == "languageCode") {
                continue;
            }
            SCOPED_TRACE((QString::fromLatin1(code) + "/" + key).toStdString());
            EXPECT_EQ(meta.property(i).read(&s).toString(), s.t(key));
            // t returns the key itself when no text is found, so a result that differs from the
            // key shows that some language held a text.
            EXPECT_NE(s.t(key), key);
        }
    }
    // The C++ accessors are the same functions the properties read; spot-check a few directly.
    S english(QStringLiteral("en"));
    EXPECT_EQ(english.createAccount(), "Create Account");
    EXPECT_EQ(english.searchHint(), "Search...");
    EXPECT_EQ(english.no(), "No");
}

struct Lookup {
    const char *code;
    const char *key;
    const char *text;
};

TEST(S, FallsBackToRussianThenToTheKey)
{
    // The cases cover a language's own text, the Russian text where a language lacks the key, the
    // key itself where no map has it, and codes that match only exactly.
    const std::vector<Lookup> cases{
        {"en", "settings", "Settings"},
        {"en", "searchHint", "Search..."},
        {"de", "typing", "schreibt..."},
        {"fr", "save", "Enregistrer"},
        {"ja", "threatImpactHigh", "高"},
        {"ar", "offline", "غير متصل"},
        {"ru", "offline", "Offline"},
        {"en", "noMessages", "No messages\nSend the first message"},
        {"ja", "e2eEncryption", "E2E暗号化 (X25519 + ChaCha20)"}, // not shown, still found
        {"xx", "settings", "Настройки"},                          // a language no map holds
        {"", "settings", "Настройки"},
        {"EN", "settings", "Настройки"},    // codes are case-sensitive
        {"en-US", "settings", "Настройки"}, // no fallback by country
        {"en", "noSuchKey", "noSuchKey"},
        {"ru", "noSuchKey", "noSuchKey"},
        {"xx", "", ""},
    };
    for (const Lookup &c : cases) {
        SCOPED_TRACE(std::string(c.code) + "/" + c.key);
        const QString expected = QString::fromUtf8(c.text);
        EXPECT_EQ(S(QString::fromUtf8(c.code)).t(QString::fromUtf8(c.key)), expected);
        // The static lookup and the instance's t must agree in every case.
        EXPECT_EQ(S::lookup(QString::fromUtf8(c.code), QString::fromUtf8(c.key)), expected);
    }
}

TEST(S, ChangingTheLanguageNotifiesOnceAndChangesEveryText)
{
    // A default-constructed S starts in Russian.
    S s;
    EXPECT_EQ(s.languageCode(), "ru");
    int changes = 0;
    QObject::connect(&s, &S::languageCodeChanged, [&changes] { ++changes; });
    s.setLanguageCode(QStringLiteral("de"));
    // Setting the same code a second time emits nothing, so the count stays at 1.
    s.setLanguageCode(QStringLiteral("de"));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(s.settings(), "Einstellungen");
    // Reading through the property system also picks up the new language without any further call.
    EXPECT_EQ(S::staticMetaObject.property(S::staticMetaObject.indexOfProperty("settings")).read(&s),
              "Einstellungen");
}

} // namespace
} // namespace corvane
