#pragma once

#include <QList>
#include <QLocale>
#include <QMetaType>
#include <QString>

namespace corvane {

// One language of the user interface. The entries of supported() are the
// only instances that matter, so two entries are equal when their codes are.
struct AppLocale {
    Q_GADGET
    Q_PROPERTY(QString code MEMBER code CONSTANT)
    Q_PROPERTY(QString nativeName MEMBER nativeName CONSTANT)
    Q_PROPERTY(QString flag MEMBER flag CONSTANT)
    Q_PROPERTY(QString displayName READ displayName CONSTANT)

public:
    QString code;       // two-letter lower-case code, the text catalogue's key
    QString nativeName; // the language's name in that language
    QString flag;       // two regional-indicator symbols

    // The flag, one space, the native name.
    QString displayName() const;

    // The 15 languages in the order of the language picker; "ru" first.
    static const QList<AppLocale> &supported();
    // The entry whose code equals `code` exactly (case-sensitive), else the "ru" entry.
    static const AppLocale &fromCode(const QString &code);
    // The "ru" entry: the default language and the texts' last resort.
    static const AppLocale &russian();
    // The entry of the system's language when it is one of the 15, else the
    // "ru" entry: the language of a first start.
    static const AppLocale &forSystem(const QLocale &system);

    friend bool operator==(const AppLocale &a, const AppLocale &b) { return a.code == b.code; }
};

} // namespace corvane

Q_DECLARE_METATYPE(corvane::AppLocale)
