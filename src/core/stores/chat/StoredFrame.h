#pragma once

#include "models/Message.h"
#include "protocol/SendBatch.h"

#include <QString>

#include <optional>

namespace corvane {

// The frame a message was sealed into, kept with the message (in its
// encryptedPayload, sealed at rest with the history) from before its first
// post until the relay took it. Every retry posts exactly this frame again:
// the relay and the contact see the same id, so a post whose answer was lost
// but that did reach the relay is dropped as a repeat instead of arriving
// twice, and the session's ratchet is not moved on for the same message.
struct StoredFrame {
    // The contact key the frame was sealed for: a frame for an older key is
    // not posted again.
    QString peerKey;
    protocol::BatchItem frame;

    QString toText() const;
    // Nothing when the text is not a stored frame.
    static std::optional<StoredFrame> fromText(const QString &text);

    QString id() const;
    bool opensSession() const { return std::holds_alternative<protocol::PreKeyMessage>(frame); }
};

// The message with `payload` in place of its encryptedPayload.
Message withPayload(const Message &message, std::optional<QString> payload);

} // namespace corvane
