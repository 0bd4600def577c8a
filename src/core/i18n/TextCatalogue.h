#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

namespace corvane {

// The built-in texts of the user interface: for each language code, a map
// from text key to text. The data is compiled into the program (one JSON
// resource per language), read once on first use and never changed after,
// so it may be read from any thread without locking.
class TextCatalogue {
public:
    using Texts = QHash<QString, QString>;

    static const TextCatalogue &instance();

    // The texts of `languageCode`, or nullptr when the catalogue does not hold that language.
    const Texts *texts(const QString &languageCode) const;

    // The language codes the catalogue holds, "ru" first.
    const QStringList &languages() const { return m_languages; }

private:
    TextCatalogue();

    QHash<QString, Texts> m_translations;
    QStringList m_languages;
};

} // namespace corvane
