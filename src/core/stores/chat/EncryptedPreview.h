#pragma once

#include <QString>

namespace corvane {

// What a chat's stored preview reads after a received message, whatever the
// message said (its text stays in the conversation). The chat list shows it
// in the interface's language.
inline QString encryptedPreview()
{
    return QStringLiteral("🔒 Encrypted message");
}

} // namespace corvane
