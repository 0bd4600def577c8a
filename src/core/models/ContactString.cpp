/*
 * Parses and builds the invite and contact strings users pass between installations.
 * parseContactString trims the text, picks a reader by its prefix, and then applies one shared
 * check to either result: the key must be 64 characters and the name must not be empty. The
 * builders only join their parts with colons and validate none of them.
 */
#include "models/ContactString.h"

#include <QStringList>

namespace corvane {
namespace {

const QString kScheme = QStringLiteral("corvane:");
const QString kInvite = QStringLiteral("corvane:invite:");
const QString kContact = QStringLiteral("corvane:contact:");
constexpr qsizetype kKeyLength = 64;

std::optional<ParsedContact> readInvite(const QString &rest)
{
    // parts[0] is the user id, which is read past and not kept. The name may hold colons, so the
    // parts from index 2 on are joined back together; with only two parts, the name falls back to
    // the key's first 12 characters.
    const QStringList parts = rest.split(u':');
    if (parts.size() < 2 || parts[1].size() != kKeyLength) {
        return std::nullopt;
    }
    const QString key = parts[1];
    const QString name = parts.size() >= 3 ? parts.mid(2).join(u':') : key.left(12);
    return ParsedContact{name, key};
}

std::optional<ParsedContact> readContact(const QString &rest)
{
    // The first colon splits the key from the name, so the name may hold colons but the key may
    // not: "K:Ann:x" gives key "K" and name "Ann:x". A colon in first or last place leaves one
    // side empty and is rejected; the caller checks the key's length.
    const qsizetype colon = rest.indexOf(u':');
    if (colon <= 0 || colon == rest.size() - 1) {
        return std::nullopt;
    }
    return ParsedContact{rest.mid(colon + 1), rest.left(colon)};
}

} // namespace

bool hasSchemePrefix(const QString &text)
{
    return text.trimmed().startsWith(kScheme);
}

std::optional<ParsedContact> parseContactString(const QString &text)
{
    const QString source = text.trimmed();
    std::optional<ParsedContact> parsed;
    if (source.startsWith(kInvite)) {
        parsed = readInvite(source.mid(kInvite.size()));
    } else if (source.startsWith(kContact)) {
        parsed = readContact(source.mid(kContact.size()));
    }
    // An invite that ends in a colon yields an empty name and is refused here, even when its key
    // has the right length.
    if (!parsed || parsed->key.size() != kKeyLength || parsed->name.isEmpty()) {
        return std::nullopt;
    }
    return parsed;
}

QString inviteString(const QString &userId, const QString &x25519PublicKey,
                     const std::optional<QString> &displayName)
{
    return kInvite + userId + u':' + x25519PublicKey + u':' + displayName.value_or(userId);
}

QString contactString(const QString &key, const QString &name)
{
    return kContact + key + u':' + name;
}

} // namespace corvane
