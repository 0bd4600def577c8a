#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace corvane {

// Reads invite and contact strings for the new-chat dialog.
class ContactReader : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;

    // Either field, trimmed, begins with the "corvane:" scheme.
    Q_INVOKABLE bool hasScheme(const QString &nameField, const QString &keyField) const;
    // The contact the fields hold: the name field when it holds a scheme
    // string, else the key field. {"valid", "name", "key", "shortKey"}.
    Q_INVOKABLE QVariantMap read(const QString &nameField, const QString &keyField) const;
    // The key's first 16 characters, "...", its last 8.
    Q_INVOKABLE static QString shortKey(const QString &key);
};

// The system clipboard, text only.
class Clipboard : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;
    Q_INVOKABLE void setText(const QString &text);
};

// The three fingerprint forms of a pair of keys, and the helpers of the
// conversation's title.
class Fingerprints : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;
    Q_INVOKABLE QStringList emoji(const QString &ownKey, const QString &peerKey) const;
    Q_INVOKABLE QString numeric(const QString &ownKey, const QString &peerKey) const;
    Q_INVOKABLE QString hex(const QString &ownKey, const QString &peerKey) const;
    // A name's initial: its first user-perceived character in upper case.
    Q_INVOKABLE QString initial(const QString &name) const;
};

} // namespace corvane
