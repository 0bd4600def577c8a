#pragma once

#include "protocol/Hex.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace corvane::protocol {

using Json = nlohmann::ordered_json;

enum class ReceiptType { delivered, read };

std::string_view toString(ReceiptType type);
std::optional<ReceiptType> receiptTypeFromString(std::string_view text);

// A record posted to the relay's "/send". toJson gives the keys in wire order,
// "type" first. Byte lists are JSON arrays of integers 0 to 255.
struct WireMessage {
    virtual ~WireMessage() = default;
    virtual Json toJson() const = 0;
    // The record's name for log lines, e.g. "WireTextMessage".
    virtual std::string_view kindName() const = 0;
};

struct WireTextMessage final : WireMessage {
    static constexpr std::string_view wireType = "Message";

    std::string id;
    std::string to;
    Bytes fromSealedCert;
    Bytes ciphertext;
    Bytes nonce;
    std::int64_t messageNumber = 0;

    Json toJson() const override;
    std::string_view kindName() const override { return "WireTextMessage"; }
    // Throws ProtocolError when a key is missing or of the wrong type.
    static WireTextMessage fromJson(const Json &json);
};

struct PreKeyMessage final : WireMessage {
    static constexpr std::string_view wireType = "PreKeyMessage";

    std::string id;
    std::string to;
    Bytes fromSealedCert;
    Bytes ephemeralKey;
    Bytes ciphertext;
    Bytes nonce;
    // The recipient's one-time pre-key the sender used, hex ("one_time_pre_key",
    // after "nonce"); left out when none was used. Senders of older versions
    // never write it: their recipient then takes its oldest one.
    std::optional<std::string> oneTimePreKey;

    Json toJson() const override;
    std::string_view kindName() const override { return "PreKeyMessage"; }
    static PreKeyMessage fromJson(const Json &json);
};

struct TypingMessage final : WireMessage {
    static constexpr std::string_view wireType = "Typing";

    std::string to;
    bool isTyping = false;

    Json toJson() const override;
    std::string_view kindName() const override { return "TypingMessage"; }
    static TypingMessage fromJson(const Json &json);
};

// The legacy Diffie-Hellman or unencrypted envelope as posted to "/send":
// no "type" key; "to", "id", "sender_pk", "nonce", "ciphertext" in this order,
// texts as the envelope holds them (nonce and ciphertext may be null).
struct EnvelopeMessage {
    std::string to;
    std::string id;
    std::string senderPk;
    std::optional<std::string> nonce;
    std::optional<std::string> ciphertext;

    Json toJson() const;
    static EnvelopeMessage fromJson(const Json &json);
};

using SendBody = std::variant<WireTextMessage, PreKeyMessage, TypingMessage, EnvelopeMessage>;

// Reads a "/send" body by its "type" key ("Message", "PreKeyMessage",
// "Typing", or none for an envelope). Throws ProtocolError otherwise.
SendBody parseSendBody(const Json &json);

// The body of "/ack": "message_id", "receipt_type", "sender_pk" (the user id
// of the acknowledged message's sender).
struct AckRequest {
    std::string messageId;
    ReceiptType receiptType = ReceiptType::delivered;
    std::string senderUserId;

    Json toJson() const;
    static AckRequest fromJson(const Json &json);
};

// JSON array of integers 0..255 <-> bytes. Throws ProtocolError on anything else.
Json bytesToJson(const Bytes &bytes);
Bytes bytesFromJson(const Json &json);

} // namespace corvane::protocol
