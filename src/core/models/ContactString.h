#pragma once

#include <QString>

#include <optional>

namespace corvane {

// The texts users carry between installations to add each other:
//   invite   "corvane:invite:" user id ":" key ":" name
//   contact  "corvane:contact:" key ":" name
// The key is the 64-character X25519 public key; the name may hold colons.
struct ParsedContact {
    QString name;
    QString key;
};

// True when the text, trimmed, begins with the "corvane:" scheme.
bool hasSchemePrefix(const QString &text);

// Reads an invite or contact string (trimmed first). Nothing when the text is
// neither, the key is not 64 characters long or the name is empty.
std::optional<ParsedContact> parseContactString(const QString &text);

// The invite string of an account; an absent display name gives the user id.
QString inviteString(const QString &userId, const QString &x25519PublicKey,
                     const std::optional<QString> &displayName);
// The contact string that shares a chat's key under its name.
QString contactString(const QString &key, const QString &name);

} // namespace corvane
