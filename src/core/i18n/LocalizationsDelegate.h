#pragma once

#include "i18n/S.h"

#include <QFuture>
#include <QLocale>
#include <QString>

#include <memory>

namespace corvane {

// Tells the user interface which languages the application has texts for
// and hands out the text accessor for one of them.
class CorvaneLocalizationsDelegate {
public:
    // True exactly when the locale's canonical language code equals, case
    // and all, the code of one of AppLocale::supported(); country and script
    // play no part. A name is read as "language[-_]rest" ("pt-BR", "iw_IL").
    bool isSupported(const QString &localeName) const;
    bool isSupported(const QLocale &locale) const;

    // An already finished result holding a new S for the locale's canonical
    // language code. Reads nothing and cannot fail.
    QFuture<std::shared_ptr<S>> load(const QString &localeName) const;
    QFuture<std::shared_ptr<S>> load(const QLocale &locale) const;

    // Always true: the texts follow every rebuild of the user interface.
    bool shouldReload(const CorvaneLocalizationsDelegate &old) const;

private:
    static bool isSupportedCode(const QString &languageCode);
    static QFuture<std::shared_ptr<S>> loadCode(const QString &languageCode);
};

} // namespace corvane
