#pragma once

#include <QString>

#include <optional>

namespace corvane {

// The user's own keys, as ChatNotifier::setAuth is given them. Without the
// signing pair there is no pre-key bundle and no session started by this side.
struct LocalIdentity {
    QString userId;
    QString x25519Public;
    QString x25519Secret;
    std::optional<QString> ed25519Public;
    std::optional<QString> ed25519Secret;
};

} // namespace corvane
