/*
 * Checks the catalogue's contents language by language: which keys each language holds, that
 * unlisted codes have no texts, a set of exact texts and a shared app name. It also checks that
 * every translation keeps the format markers and line count of its Russian text and has no
 * surrounding blanks. Expected key sets come from the shared table in CatalogueKeys.h and are
 * compared as sets wherever only membership matters.
 */
#include "i18n/TextCatalogue.h"

#include "CatalogueKeys.h"

#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

namespace corvane {
namespace {

using test::allKeys;

QSet<QString> keySet(const QStringList &keys)
{
    // Duplicates collapse and order is dropped, so two lists compare equal when they name the same
    // keys.
    return QSet<QString>(keys.begin(), keys.end());
}

QSet<QString> keysOf(const QString &code)
{
    const TextCatalogue::Texts *texts = TextCatalogue::instance().texts(code);
    // A language with no texts yields an empty set, so a missing language fails the comparison
    // instead of dereferencing null.
    return texts == nullptr ? QSet<QString>{} : QSet<QString>(texts->keyBegin(), texts->keyEnd());
}

// The expected number of keys and the keys a language must lack; every other catalogue key must be
// present.
struct Coverage {
    const char *code;
    qsizetype entries;
    QStringList lacks;
};

TEST(TextCatalogue, EachLanguageHoldsExactlyItsShareOfTheKeys)
{
    using namespace test;
    // A language that lacks abcd lacks every key in all four groups.
    const QStringList abcd = groupA + groupB + groupC + groupD;
    const std::vector<Coverage> coverage{
        {"ru", 161, {}},
        {"en", 146, groupA},
        {"de", 144, groupA + groupB},
        {"fr", 140, groupA + groupB + groupC},
        {"es", 140, groupA + groupB + groupC},
        {"zh", 125, abcd},
        {"ja", 125, abcd},
        {"ko", 125, abcd},
        {"ar", 125, abcd},
        {"pt", 125, abcd},
        {"it", 125, abcd},
        {"tr", 125, abcd},
        {"uk", 125, abcd},
        {"pl", 125, abcd},
        {"nl", 125, abcd},
    };
    // Asserted first, so a change to the shared key table stops the test before any per-language
    // count is checked.
    ASSERT_EQ(allKeys().size(), 161);
    EXPECT_EQ(TextCatalogue::instance().languages().size(), qsizetype(coverage.size()));
    for (const Coverage &language : coverage) {
        SCOPED_TRACE(language.code);
        const QSet<QString> held = keysOf(language.code);
        EXPECT_EQ(held.size(), language.entries);
        // Together with the size check, this catches both missing and extra keys. For "en" both
        // checks hold only if groupA names 15 distinct catalogue keys (161 − 146). For "de",
        // groupB must then add 2 more (146 − 144).
        EXPECT_EQ(held, keySet(allKeys()) - keySet(language.lacks));
    }
}

TEST(TextCatalogue, LanguagesItDoesNotHoldHaveNoTexts)
{
    // No fallback applies at this level: an unlisted language, a wrong case, an empty code or a
    // region suffix each give null.
    for (const char *code : {"he", "RU", "", "en-US"}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(TextCatalogue::instance().texts(code), nullptr);
    }
}

struct Row {
    const char *code;
    const char *key;
    const char *text;
};

TEST(TextCatalogue, FixedTextsAreExact)
{
    // Each row pins an exact text, including any embedded newline, for one language and key.
    const std::vector<Row> rows{
        // Russian and English texts that screens and users rely on verbatim.
        {"ru", "relayStatus", "Relay"},
        {"ru", "offline", "Offline"},
        {"ru", "searchHint", "Поиск..."},
        {"ru", "publicKey", "Public Key"},
        {"ru", "sendModeEnter", "Enter — отправить"},
        {"ru", "generatingIdentity", "Генерация Identity Key (X25519 + Ed25519)..."},
        {"ru", "threatImpactHigh", "Высокий"},
        {"ru", "typing", "печатает..."},
        {"en", "settings", "Settings"},
        {"en", "serverCompromiseDesc", "E2E encryption — server only sees encrypted blobs"},
        {"en", "typing", "typing..."},
        {"en", "backupWarningText",
         "This phrase is the only way to recover your account. The server does not "
         "store keys. Lost phrase = lost access forever."},
        // The update button, the backup warning, the digit groups and the empty conversation.
        {"ru", "updateButton", "ОБНОВИТЬ"},
        {"ru", "backupWarning", "ВАЖНО"},
        {"ru", "groupsOfDigits", "групп по 5 цифр. Сравните с собеседником."},
        {"ru", "noMessages", "Нет сообщений\nОтправьте первое сообщение"},
        {"en", "updateButton", "UPDATE"},
        {"en", "backupWarning", "IMPORTANT"},
        {"en", "groupsOfDigits", "groups of 5 digits. Compare with your peer."},
        {"en", "noMessages", "No messages\nSend the first message"},
        {"de", "updateButton", "AKTUALISIEREN"},
        {"de", "backupWarning", "WICHTIG"},
        {"de", "groupsOfDigits", "Gruppen zu 5 Ziffern. Vergleichen Sie mit Ihrem Gesprächspartner."},
        {"de", "noMessages", "Keine Nachrichten\nSende die erste Nachricht"},
        {"fr", "updateButton", "METTRE A JOUR"},
        {"fr", "backupWarning", "IMPORTANT"},
        {"fr", "groupsOfDigits", "groupes de 5 chiffres. Comparez avec votre interlocuteur."},
        {"fr", "noMessages", "Aucun message\nEnvoyez le premier message"},
        {"es", "updateButton", "ACTUALIZAR"},
        {"es", "backupWarning", "IMPORTANTE"},
        {"es", "groupsOfDigits", "grupos de 5 dígitos. Compara con tu interlocutor."},
        {"es", "noMessages", "Sin mensajes\nEnvía el primer mensaje"},
        {"zh", "updateButton", "更新"},
        {"zh", "backupWarning", "重要"},
        {"zh", "groupsOfDigits", "每组5位数字。与对方比较。"},
        {"zh", "noMessages", "没有消息\n发送第一条消息"},
        {"ja", "updateButton", "更新"},
        {"ja", "backupWarning", "重要"},
        {"ja", "groupsOfDigits", "5桁のグループ。相手と比較してください。"},
        {"ja", "noMessages", "メッセージなし\n最初のメッセージを送信"},
        {"ko", "updateButton", "업데이트"},
        {"ko", "backupWarning", "중요"},
        {"ko", "groupsOfDigits", "5자리 그룹. 상대방과 비교하세요."},
        {"ko", "noMessages", "메시지 없음\n첫 메시지를 보내세요"},
        {"ar", "updateButton", "تحديث"},
        {"ar", "backupWarning", "مهم"},
        {"ar", "groupsOfDigits", "مجموعات من 5 أرقام. قارن مع محادثك."},
        {"ar", "noMessages", "لا توجد رسائل\nأرسل الرسالة الأولى"},
        {"pt", "updateButton", "ATUALIZAR"},
        {"pt", "backupWarning", "IMPORTANTE"},
        {"pt", "groupsOfDigits", "grupos de 5 dígitos. Compare com seu interlocutor."},
        {"pt", "noMessages", "Sem mensagens\nEnvie a primeira mensagem"},
        {"it", "updateButton", "AGGIORNA"},
        {"it", "backupWarning", "IMPORTANTE"},
        {"it", "groupsOfDigits", "gruppi di 5 cifre. Confronta con il tuo interlocutore."},
        {"it", "noMessages", "Nessun messaggio\nInvia il primo messaggio"},
        {"tr", "updateButton", "GUNCELLE"},
        {"tr", "backupWarning", "ÖNEMLİ"},
        {"tr", "groupsOfDigits", "5'er rakam grubu. Karşı taraf ile karşılaştırın."},
        {"tr", "noMessages", "Mesaj yok\nİlk mesajı gönderin"},
        {"uk", "updateButton", "ОНОВИТИ"},
        {"uk", "backupWarning", "ВАЖЛИВО"},
        {"uk", "groupsOfDigits", "груп по 5 цифр. Порівняйте з співрозмовником."},
        {"uk", "noMessages", "Немає повідомлень\nНадішліть перше повідомлення"},
        {"pl", "updateButton", "AKTUALIZUJ"},
        {"pl", "backupWarning", "WAŻNE"},
        {"pl", "groupsOfDigits", "grup po 5 cyfr. Porównaj z rozmówcą."},
        {"pl", "noMessages", "Brak wiadomości\nWyślij pierwszą wiadomość"},
        {"nl", "updateButton", "BIJWERKEN"},
        {"nl", "backupWarning", "BELANGRIJK"},
        {"nl", "groupsOfDigits", "groepen van 5 cijfers. Vergelijk met je gesprekspartner."},
        {"nl", "noMessages", "Geen berichten\nStuur het eerste bericht"},
        // The auto-delete labels, held by five languages.
        {"ru", "autoDelete5m", "5 минут"},
        {"ru", "autoDelete1h", "1 час"},
        {"ru", "autoDelete24h", "24 часа"},
        {"ru", "autoDelete7d", "7 дней"},
        {"en", "autoDelete5m", "5 minutes"},
        {"en", "autoDelete1h", "1 hour"},
        {"en", "autoDelete24h", "24 hours"},
        {"en", "autoDelete7d", "7 days"},
        {"de", "autoDelete5m", "5 Minuten"},
        {"de", "autoDelete1h", "1 Stunde"},
        {"de", "autoDelete24h", "24 Stunden"},
        {"de", "autoDelete7d", "7 Tage"},
        {"fr", "autoDelete5m", "5 minutes"},
        {"fr", "autoDelete1h", "1 heure"},
        {"fr", "autoDelete24h", "24 heures"},
        {"fr", "autoDelete7d", "7 jours"},
        {"es", "autoDelete5m", "5 minutos"},
        {"es", "autoDelete1h", "1 hora"},
        {"es", "autoDelete24h", "24 horas"},
        {"es", "autoDelete7d", "7 días"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.code) + "/" + row.key);
        const TextCatalogue::Texts *texts = TextCatalogue::instance().texts(row.code);
        // ASSERT ends this row before the pointer is dereferenced.
        ASSERT_NE(texts, nullptr);
        EXPECT_EQ(texts->value(row.key), QString::fromUtf8(row.text));
    }
}

TEST(TextCatalogue, AppNameIsTheSameInEveryLanguage)
{
    for (const QString &code : TextCatalogue::instance().languages()) {
        SCOPED_TRACE(code.toStdString());
        // Every listed language must have texts, since the result is dereferenced without a check.
        EXPECT_EQ(TextCatalogue::instance().texts(code)->value("appName"), "Corvane");
    }
}

// Every text keeps the shape of its Russian original: the same format
// markers (none today, so a stray "%1" or "{name}" is caught), the same
// number of lines, and no empty or padded text.
TEST(TextCatalogue, EveryTextKeepsTheShapeOfTheRussianText)
{
    // Matches %1-style and %s-style placeholders, anything in braces, and $name. It is static, so
    // it is compiled once for all texts.
    static const QRegularExpression marker(QStringLiteral(R"(%\d+|%[a-zA-Z]|\{[^}]*\}|\$\w+)"));
    const auto markersOf = [](const QString &text) {
        QStringList found;
        for (auto it = marker.globalMatch(text); it.hasNext();) {
            found.append(it.next().captured());
        }
        // Sorted so that markers appearing in a different order still compare equal: "%2 of %1"
        // and "%1 of %2" both give [%1, %2].
        found.sort();
        return found;
    };
    const TextCatalogue::Texts &russian = *TextCatalogue::instance().texts("ru");
    for (const QString &code : TextCatalogue::instance().languages()) {
        const TextCatalogue::Texts &texts = *TextCatalogue::instance().texts(code);
        for (auto it = texts.begin(); it != texts.end(); ++it) {
            SCOPED_TRACE((code + "/" + it.key()).toStdString());
            // Russian is the reference for every key, including its own texts, which trivially
            // match themselves.
            const QString &original = russian.value(it.key());
            EXPECT_EQ(markersOf(it.value()), markersOf(original));
            EXPECT_EQ(it.value().count('\n'), original.count('\n'));
            EXPECT_FALSE(it.value().trimmed().isEmpty());
            // A text with leading or trailing whitespace, including a final newline, fails here.
            EXPECT_EQ(it.value(), it.value().trimmed());
        }
    }
}

} // namespace
} // namespace corvane
