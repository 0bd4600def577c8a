/*
 * Thin QML-facing wrappers: ContactReader chooses the field that holds a scheme string and parses
 * it with parseContactString, Clipboard writes text to the application's clipboard, and
 * Fingerprints passes both keys to the EmojiFingerprint generators and names to nameInitial.
 */
#include "Helpers.h"

#include "ChatSearch.h"
#include "crypto/EmojiFingerprint.h"
#include "models/ContactString.h"

#include <QClipboard>
#include <QGuiApplication>

namespace corvane {

bool ContactReader::hasScheme(const QString &nameField, const QString &keyField) const
{
    return hasSchemePrefix(nameField) || hasSchemePrefix(keyField);
}

QVariantMap ContactReader::read(const QString &nameField, const QString &keyField) const
{
    // The name field wins when both fields carry the scheme; with neither, the key field is parsed
    // as it stands, and a failed parse yields only valid=false, with no name or key entries.
    const QString source = hasSchemePrefix(nameField) ? nameField : keyField;
    const std::optional<ParsedContact> parsed = parseContactString(source);
    if (!parsed) {
        return {{QStringLiteral("valid"), false}};
    }
    return {
        {QStringLiteral("valid"), true},
        {QStringLiteral("name"), parsed->name},
        {QStringLiteral("key"), parsed->key},
        {QStringLiteral("shortKey"), shortKey(parsed->key)},
    };
}

QString ContactReader::shortKey(const QString &key)
{
    // For a 64-character key this gives 16 + 3 + 8 = 27 characters; left and right clamp to the
    // string, so a short key's two ends can overlap around the dots.
    return key.left(16) + QStringLiteral("...") + key.right(8);
}

void Clipboard::setText(const QString &text)
{
    QGuiApplication::clipboard()->setText(text);
}

QStringList Fingerprints::emoji(const QString &ownKey, const QString &peerKey) const
{
    return EmojiFingerprint::generate(ownKey, peerKey);
}

QString Fingerprints::numeric(const QString &ownKey, const QString &peerKey) const
{
    return EmojiFingerprint::generateNumeric(ownKey, peerKey);
}

QString Fingerprints::hex(const QString &ownKey, const QString &peerKey) const
{
    // The hex form is the one the QR generator produces.
    return EmojiFingerprint::generateQR(ownKey, peerKey);
}

QString Fingerprints::initial(const QString &name) const
{
    return nameInitial(name);
}

} // namespace corvane
