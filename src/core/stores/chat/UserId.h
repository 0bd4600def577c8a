#pragma once

#include <QString>

namespace corvane {

// The user id a public key names on the relay: its first 8 characters (a
// shorter key is its own id).
inline QString userIdOf(const QString &key)
{
    return key.size() <= 8 ? key : key.left(8);
}

} // namespace corvane
