#pragma once

#include <QHash>
#include <QString>

#include <optional>

namespace corvane {

// A chat's Double Ratchet session as it is kept on disk, in the history beside
// the chat's messages (one sealed row per chat), so a message and the session
// state that sealed or opened it are committed together.
struct StoredSession {
    // The ratchet state, as the native library gives it (JSON text).
    QString state;
    // Messages this side sent in the session (the last one's number).
    qint64 number = 0;
    // Set while this side started the session and its pre-key message has not
    // gone out: the X3DH ephemeral key, and the contact's one-time pre-key the
    // key agreement used.
    QString openingKey;
    std::optional<QString> openingOneTimePreKey;

    bool operator==(const StoredSession &) const = default;
};

// By chat id.
using StoredSessions = QHash<QString, StoredSession>;

} // namespace corvane
