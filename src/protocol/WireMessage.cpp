/*
 * Reads and writes the JSON bodies of the relay's "/send" and "/ack" requests. Each record's
 * toJson sets its keys in wire order on an ordered JSON object. Each fromJson takes the required
 * members through the shared member helpers, which throw ProtocolError. Byte fields go through
 * bytesFromJson, and any error from it gets the key name prefixed. parseSendBody picks the record
 * by its "type" key and falls back to the untyped envelope when that key is absent.
 */
#include "protocol/WireMessage.h"

#include "protocol/JsonMembers.h"
#include "protocol/ProtocolError.h"

namespace corvane::protocol {
namespace {

// Rethrows a byte-list error with the key in front, for example "\"nonce\": byte list element out
// of range", so the message names the field.
Bytes bytesMember(const Json &json, const char *key)
{
    try {
        return bytesFromJson(member(json, key));
    } catch (const ProtocolError &e) {
        throw ProtocolError(std::string("\"") + key + "\": " + e.what());
    }
}

} // namespace

std::string_view toString(ReceiptType type)
{
    // Every value other than read maps to "delivered".
    return type == ReceiptType::read ? "read" : "delivered";
}

std::optional<ReceiptType> receiptTypeFromString(std::string_view text)
{
    if (text == "delivered") {
        return ReceiptType::delivered;
    }
    if (text == "read") {
        return ReceiptType::read;
    }
    // Unknown text, including a different case such as "Read", gives nullopt, and the caller
    // decides how to refuse it.
    return std::nullopt;
}

Json bytesToJson(const Bytes &bytes)
{
    Json array = Json::array();
    for (std::uint8_t b : bytes) {
        // Each byte is written as a JSON integer: bytes 0x00 and 0xff become [0,255].
        array.push_back(b);
    }
    return array;
}

Bytes bytesFromJson(const Json &json)
{
    if (!json.is_array()) {
        throw ProtocolError("byte list must be an array");
    }
    Bytes out;
    out.reserve(json.size());
    for (const Json &element : json) {
        // Only integers are accepted. A float such as 1.0 or a string such as "1" fails
        // is_number_integer and is refused.
        if (!element.is_number_integer()) {
            throw ProtocolError("byte list element is not an integer");
        }
        // The value is read as a signed 64-bit number so that -1 or 256 reach the range test,
        // which refuses them.
        auto value = element.get<std::int64_t>();
        if (value < 0 || value > 255) {
            throw ProtocolError("byte list element out of range");
        }
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

Json WireTextMessage::toJson() const
{
    Json json = Json::object();
    // The record's wireType is written first, ahead of the other keys.
    json["type"] = wireType;
    json["id"] = id;
    json["to"] = to;
    json["from_sealed_cert"] = bytesToJson(fromSealedCert);
    json["ciphertext"] = bytesToJson(ciphertext);
    json["nonce"] = bytesToJson(nonce);
    json["message_number"] = messageNumber;
    return json;
}

// This does not read "type", because parseSendBody has already chosen this parser by it.
WireTextMessage WireTextMessage::fromJson(const Json &json)
{
    WireTextMessage m;
    m.id = textMember(json, "id");
    m.to = textMember(json, "to");
    m.fromSealedCert = bytesMember(json, "from_sealed_cert");
    m.ciphertext = bytesMember(json, "ciphertext");
    m.nonce = bytesMember(json, "nonce");
    const Json &number = member(json, "message_number");
    if (!number.is_number_integer()) {
        throw ProtocolError("\"message_number\" must be an integer");
    }
    // Any integer is kept here, including a negative one.
    m.messageNumber = number.get<std::int64_t>();
    return m;
}

Json PreKeyMessage::toJson() const
{
    Json json = Json::object();
    json["type"] = wireType;
    json["id"] = id;
    json["to"] = to;
    json["from_sealed_cert"] = bytesToJson(fromSealedCert);
    json["ephemeral_key"] = bytesToJson(ephemeralKey);
    json["ciphertext"] = bytesToJson(ciphertext);
    json["nonce"] = bytesToJson(nonce);
    // The key is written only when set, so a message without a one-time pre-key has no such key at
    // all.
    if (oneTimePreKey) {
        json["one_time_pre_key"] = *oneTimePreKey;
    }
    return json;
}

PreKeyMessage PreKeyMessage::fromJson(const Json &json)
{
    PreKeyMessage m;
    m.id = textMember(json, "id");
    m.to = textMember(json, "to");
    m.fromSealedCert = bytesMember(json, "from_sealed_cert");
    m.ephemeralKey = bytesMember(json, "ephemeral_key");
    m.ciphertext = bytesMember(json, "ciphertext");
    m.nonce = bytesMember(json, "nonce");
    m.oneTimePreKey = optionalTextMember(json, "one_time_pre_key");
    return m;
}

Json TypingMessage::toJson() const
{
    Json json = Json::object();
    json["type"] = wireType;
    json["to"] = to;
    json["is_typing"] = isTyping;
    return json;
}

TypingMessage TypingMessage::fromJson(const Json &json)
{
    TypingMessage m;
    m.to = textMember(json, "to");
    // Only a JSON boolean is accepted: 0 or "false" is refused.
    const Json &flag = member(json, "is_typing");
    if (!flag.is_boolean()) {
        throw ProtocolError("\"is_typing\" must be a boolean");
    }
    m.isTyping = flag.get<bool>();
    return m;
}

Json EnvelopeMessage::toJson() const
{
    Json json = Json::object();
    json["to"] = to;
    json["id"] = id;
    json["sender_pk"] = senderPk;
    // A missing nonce or ciphertext is written as an explicit null rather than left out, so all
    // five keys are always present.
    json["nonce"] = nonce ? Json(*nonce) : Json(nullptr);
    json["ciphertext"] = ciphertext ? Json(*ciphertext) : Json(nullptr);
    return json;
}

EnvelopeMessage EnvelopeMessage::fromJson(const Json &json)
{
    EnvelopeMessage m;
    m.to = textMember(json, "to");
    m.id = textMember(json, "id");
    m.senderPk = textMember(json, "sender_pk");
    m.nonce = optionalTextMember(json, "nonce");
    m.ciphertext = optionalTextMember(json, "ciphertext");
    return m;
}

SendBody parseSendBody(const Json &json)
{
    // Only a body that is not an object throws before dispatch. After that, whether "type" is
    // present decides between the envelope and the typed records.
    if (!json.is_object()) {
        throw ProtocolError("body is not a JSON object");
    }
    auto type = json.find("type");
    if (type == json.end()) {
        // No "type" key means the legacy envelope, which is read by its own fields.
        return EnvelopeMessage::fromJson(json);
    }
    if (!type->is_string()) {
        throw ProtocolError("\"type\" must be a string");
    }
    // The is_string test above lets get_ref read the text in place.
    const auto &name = type->get_ref<const std::string &>();
    if (name == WireTextMessage::wireType) {
        return WireTextMessage::fromJson(json);
    }
    if (name == PreKeyMessage::wireType) {
        return PreKeyMessage::fromJson(json);
    }
    if (name == TypingMessage::wireType) {
        return TypingMessage::fromJson(json);
    }
    // A string type that matches none of the three names, such as "Ack", throws.
    throw ProtocolError("unknown message type");
}

Json AckRequest::toJson() const
{
    Json json = Json::object();
    json["message_id"] = messageId;
    json["receipt_type"] = toString(receiptType);
    // The acknowledged sender's user id is written under "sender_pk", the key's name on the wire.
    json["sender_pk"] = senderUserId;
    return json;
}

AckRequest AckRequest::fromJson(const Json &json)
{
    AckRequest ack;
    ack.messageId = textMember(json, "message_id");
    // An unknown receipt_type throws instead of defaulting to delivered.
    auto type = receiptTypeFromString(textMember(json, "receipt_type"));
    if (!type) {
        throw ProtocolError("\"receipt_type\" must be \"delivered\" or \"read\"");
    }
    ack.receiptType = *type;
    ack.senderUserId = textMember(json, "sender_pk");
    return ack;
}

} // namespace corvane::protocol
