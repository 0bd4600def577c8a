#pragma once

#include "protocol/WireMessage.h"

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::protocol {

// The frames the relay pushes over the WebSocket, one JSON object each.
// fromJson reads them the way a receiver does: a missing or mistyped key
// takes its default and never throws.

enum class FrameKind { typing, receipt, caughtUp, message };

// "typing", "receipt", "caught_up", anything else (or no "type") is a chat
// message.
FrameKind frameKind(const Json &frame);

struct MessageFrame {
    std::string id;
    std::string senderPk;
    std::string ciphertext;
    std::optional<std::string> nonce;
    std::optional<std::string> ephemeralKey;   // pre-key messages only
    std::optional<std::string> oneTimePreKey;  // pre-key messages whose sender named it
    std::optional<std::int64_t> messageNumber; // where the post carried one
    std::optional<std::int64_t> timestamp;     // absent: the receiver uses its own clock

    // "type" "message", "id", "sender_pk", "ciphertext", "nonce",
    // "ephemeral_key", "one_time_pre_key", "message_number", "timestamp";
    // absent optionals are left out.
    Json toJson() const;
    // The text toJson().dump() gives (invalid UTF-8 replaced), written
    // directly: the relay makes one per message, and most of it is hex.
    std::string toText() const;
    static MessageFrame fromJson(const Json &frame);
    bool isPreKeyMessage() const { return ephemeralKey && !ephemeralKey->empty(); }
};

struct TypingFrame {
    std::string senderPk;
    bool isTyping = false;

    Json toJson() const; // "type" "typing", "sender_pk", "is_typing"
    static TypingFrame fromJson(const Json &frame);
};

struct ReceiptFrame {
    std::string messageId;
    ReceiptType receiptType = ReceiptType::delivered;
    // The user id of whoever acknowledged the message: the contact whose chat
    // the receipt belongs to (relays of an earlier version leave it out).
    std::optional<std::string> senderId;

    Json toJson() const; // "type" "receipt", "message_id", "receipt_type", "sender_id"
    static ReceiptFrame fromJson(const Json &frame);
};

// Sent once a socket's stored frames have all been written to it, to a
// client that asked for it ("caught_up=1" on the upgrade): what was waiting
// has come, and whatever follows is new. A client of an earlier version does
// not ask, and never sees it.
struct CaughtUpFrame {
    Json toJson() const; // "type" "caught_up"
};

// The upgrade's query parameter that asks for CaughtUpFrame.
inline constexpr std::string_view kCaughtUpParameter = "caught_up";

// What the relay pushes for each posted record ("timestamp" is its receive time).
MessageFrame messageFrameFor(const WireTextMessage &message, std::int64_t timestampMs);
MessageFrame messageFrameFor(const PreKeyMessage &message, std::int64_t timestampMs);
MessageFrame messageFrameFor(const EnvelopeMessage &message, std::int64_t timestampMs);

// The sender's X25519 key as the record names it (the text of
// "from_sealed_cert", or the envelope's "sender_pk").
std::string senderKeyOf(const WireTextMessage &message);
std::string senderKeyOf(const PreKeyMessage &message);
std::string senderKeyOf(const EnvelopeMessage &message);

// First 8 characters of a key, the whole text when shorter.
std::string userIdOfKey(std::string_view key);

} // namespace corvane::protocol
