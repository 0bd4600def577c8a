/*
 * Builds the process-wide text catalogue once, on the first call to instance(). It registers the
 * compiled-in resource, then for each supported locale reads ":/i18n/<code>.json" into a
 * key-to-text map and appends the code to the language list in the locales' order. Lookups go
 * through texts(), which returns a pointer into the maps held for the life of the program.
 */
#include "i18n/TextCatalogue.h"

#include "i18n/AppLocale.h"
#include "logging/Log.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

// The catalogue lives in a resource of a static library: registering it by
// name makes the linker keep it in every program that uses the texts.
static void registerCatalogueResource()
{
    // Called from a function outside namespace corvane because Q_INIT_RESOURCE cannot be expanded
    // inside a namespace.
    Q_INIT_RESOURCE(catalogue);
}

namespace corvane {

namespace {

const QString kComponent = QStringLiteral("TextCatalogue");

// Never fails: a missing or unparsable file, or a document that is not an object, gives an empty
// map after a log line, and non-string values are skipped key by key, so texts() returns an empty
// table rather than nullptr for such a language.
TextCatalogue::Texts readLanguage(const QString &code)
{
    TextCatalogue::Texts texts;
    QFile file(QStringLiteral(":/i18n/%1.json").arg(code));
    if (!file.open(QIODevice::ReadOnly)) {
        log(kComponent, QStringLiteral("no built-in texts for language %1").arg(code));
        return texts;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        log(kComponent,
            QStringLiteral("built-in texts for language %1 are damaged: %2").arg(code, error.errorString()));
        return texts;
    }
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.value().isString()) {
            texts.insert(it.key(), it.value().toString());
        } else {
            log(kComponent, QStringLiteral("language %1: key %2 holds no text").arg(code, it.key()));
        }
    }
    return texts;
}

} // namespace

TextCatalogue::TextCatalogue()
{
    registerCatalogueResource();
    for (const AppLocale &locale : AppLocale::supported()) {
        m_languages.append(locale.code);
        m_translations.insert(locale.code, readLanguage(locale.code));
    }
}

const TextCatalogue &TextCatalogue::instance()
{
    // A function-local static is initialised exactly once even when several threads make the first
    // call, which the lock-free reads depend on.
    static const TextCatalogue catalogue;
    return catalogue;
}

const TextCatalogue::Texts *TextCatalogue::texts(const QString &languageCode) const
{
    const auto it = m_translations.constFind(languageCode);
    return it == m_translations.constEnd() ? nullptr : &it.value();
}

} // namespace corvane
