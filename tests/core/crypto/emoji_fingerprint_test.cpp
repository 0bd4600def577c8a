#include "crypto/EmojiFingerprint.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>

using namespace corvane;

TEST(EmojiFingerprint, KnownPairGivesKnownForms)
{
    const QStringList table = EmojiFingerprint::emojiTable();
    for (const auto &[a, b] : {std::pair{"xyz", "abc"}, std::pair{"abc", "xyz"}}) {
        EXPECT_EQ(EmojiFingerprint::generate(a, b),
                  (QStringList{table.at(39), table.at(62), table.at(3), table.at(58)}));
        // 07201 keeps its leading zero.
        EXPECT_EQ(EmojiFingerprint::generateNumeric(a, b), "42814 33722 60574 65317 07201 26201");
        EXPECT_EQ(EmojiFingerprint::generateQR(a, b), "a73e83baec9eff251c216659b6f68eb6");
    }
    EXPECT_EQ(EmojiFingerprint::generate("xyz", "abc").join(""),
              QString::fromUtf8("\xF0\x9F\xA6\x80\xF0\x9F\x92\xA7\xF0\x9F\x90\xB9\xE2\x98\x80\xEF\xB8\x8F"));
}

TEST(EmojiFingerprint, TableHasTheVariationSelectorsWhereExpected)
{
    const QStringList &table = EmojiFingerprint::emojiTable();
    ASSERT_EQ(table.size(), 64);
    EXPECT_EQ(table.at(0), QString::fromUtf8("\xF0\x9F\x90\xB6"));
    EXPECT_EQ(table.at(58), QString::fromUtf8("\xE2\x98\x80\xEF\xB8\x8F"));
    EXPECT_EQ(table.at(60), QString::fromUtf8("\xE2\x9D\x84\xEF\xB8\x8F"));
    EXPECT_EQ(table.at(57), QString::fromUtf8("\xE2\xAD\x90"));
    EXPECT_EQ(table.at(63), QString::fromUtf8("\xE2\x9A\xA1"));
}

TEST(EmojiFingerprint, OrderIsOrdinalOverUtf16)
{
    // Digits sort before upper case before lower case; a prefix sorts first.
    // Each pair gives the same forms whichever key comes first.
    const std::pair<QString, QString> pairs[] = {
        {"9f00", "Af00"}, {"AF00", "af00"}, {"ab", "abc"}, {"same", "same"},
        {QString::fromUtf8("\xEF\xBD\x81"), QString::fromUtf8("\xF0\x9F\x90\xB6")}, // U+FF41 vs a surrogate pair
    };
    for (const auto &[a, b] : pairs) {
        EXPECT_EQ(EmojiFingerprint::generateQR(a, b), EmojiFingerprint::generateQR(b, a));
        EXPECT_EQ(EmojiFingerprint::generateNumeric(a, b), EmojiFingerprint::generateNumeric(b, a));
    }
    // UTF-16 code units, not code points: the surrogate pair (0xD83D…) sorts
    // before U+FF41, so the hashed text starts with the dog.
    const QString dog = QString::fromUtf8("\xF0\x9F\x90\xB6");
    const QString wideA = QString::fromUtf8("\xEF\xBD\x81");
    EXPECT_EQ(EmojiFingerprint::generateQR(wideA, dog),
              QString::fromLatin1(QCryptographicHash::hash((dog + "|" + wideA).toUtf8(), QCryptographicHash::Sha256)
                                      .toHex()
                                      .left(32)));
}

TEST(EmojiFingerprint, EqualInputsHashTheKeyTwice)
{
    EXPECT_EQ(EmojiFingerprint::generateQR("k", "k"),
              QString::fromLatin1(QCryptographicHash::hash("k|k", QCryptographicHash::Sha256).toHex().left(32)));
}
