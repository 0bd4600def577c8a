/*
 * Implements the text lookup for S. An S instance keeps only its language code. Every read asks
 * the shared TextCatalogue, first in that language and then in Russian, and returns the key itself
 * when neither holds it.
 */
#include "i18n/S.h"

#include "i18n/TextCatalogue.h"

namespace corvane {

namespace {

// The same code as the constructor's default, so a default S and the fallback point to the same
// texts.
const QString kFallbackLanguage = QStringLiteral("ru");

} // namespace

S::S(QString languageCode, QObject *parent) : QObject(parent), m_languageCode(std::move(languageCode)) {}

void S::setLanguageCode(const QString &languageCode)
{
    // Setting the same code again emits nothing, so bound texts are not re-read for no change.
    if (languageCode == m_languageCode) {
        return;
    }
    m_languageCode = languageCode;
    Q_EMIT languageCodeChanged();
}

QString S::t(const QString &key) const
{
    return lookup(m_languageCode, key);
}

QString S::lookup(const QString &languageCode, const QString &key)
{
    const TextCatalogue &catalogue = TextCatalogue::instance();
    // The own language is tried first, then Russian. When the own code is "ru", the same texts are
    // simply searched twice.
    for (const QString &code : {languageCode, kFallbackLanguage}) {
        // texts() gives null for a code the catalogue lacks, and that step is skipped.
        if (const TextCatalogue::Texts *texts = catalogue.texts(code)) {
            const auto it = texts->constFind(key);
            if (it != texts->constEnd()) {
                return it.value();
            }
        }
    }
    // Reached only when neither language holds the key.
    return key;
}

} // namespace corvane
