/*
 * Turns a chat-store envelope, given as JSON text, into what is posted to the relay. parseEnvelope
 * checks that the text is an object. wireTextMessageFromEnvelope then decodes and type-checks its
 * fields, while envelopeSendBody copies four of them unchecked. preKeyMessage builds an X3DH first
 * message from separate strings. The helpers differ in how they treat a missing or null key:
 * requiredText throws, hexOrEmpty gives an empty text, and copied gives JSON null.
 */
#include "network/SendBodies.h"

#include "protocol/Hex.h"
#include "protocol/ProtocolError.h"

namespace corvane {
namespace {

using protocol::Json;

// Absent and null are both errors here, and the message names the key, e.g. envelope "id" must be
// a string.
std::string requiredText(const Json &envelope, const char *key)
{
    auto it = envelope.find(key);
    if (it == envelope.end() || !it->is_string()) {
        throw protocol::ProtocolError(std::string("envelope \"") + key + "\" must be a string");
    }
    return it->get<std::string>();
}

// An absent or null key gives an empty text, which hexToBytes turns into empty bytes; a number or
// an object still throws.
std::string hexOrEmpty(const Json &envelope, const char *key)
{
    auto it = envelope.find(key);
    if (it == envelope.end() || it->is_null()) {
        return {};
    }
    if (!it->is_string()) {
        throw protocol::ProtocolError(std::string("envelope \"") + key + "\" must be a string");
    }
    return it->get<std::string>();
}

Json copied(const Json &envelope, const char *key)
{
    auto it = envelope.find(key);
    return it == envelope.end() ? Json(nullptr) : *it;
}

} // namespace

// Malformed text fails inside Json::parse with its own error, before the object check is reached.
Json parseEnvelope(const std::string &envelopeJson)
{
    Json envelope = Json::parse(envelopeJson);
    if (!envelope.is_object()) {
        throw protocol::ProtocolError("envelope is not a JSON object");
    }
    return envelope;
}

protocol::WireTextMessage wireTextMessageFromEnvelope(const std::string &to, const Json &envelope)
{
    protocol::WireTextMessage message;
    message.id = requiredText(envelope, "id");
    message.to = to;
    // The sender key is kept as the bytes of its text, not decoded from hex like the ciphertext
    // and the nonce.
    message.fromSealedCert = protocol::textToBytes(requiredText(envelope, "sender_pk"));
    message.ciphertext = protocol::hexToBytes(hexOrEmpty(envelope, "ciphertext"));
    message.nonce = protocol::hexToBytes(hexOrEmpty(envelope, "nonce"));
    // When this key is absent or null, messageNumber is left as the record sets it; a value of 3.0
    // or "3" throws.
    if (auto it = envelope.find("message_number"); it != envelope.end() && !it->is_null()) {
        if (!it->is_number_integer()) {
            throw protocol::ProtocolError("envelope \"message_number\" must be an integer");
        }
        message.messageNumber = it->get<std::int64_t>();
    }
    return message;
}

Json envelopeSendBody(const std::string &to, const Json &envelope)
{
    Json body = Json::object();
    body["to"] = to;
    body["id"] = copied(envelope, "id");
    body["sender_pk"] = copied(envelope, "sender_pk");
    body["nonce"] = copied(envelope, "nonce");
    body["ciphertext"] = copied(envelope, "ciphertext");
    return body;
}

protocol::PreKeyMessage preKeyMessage(const std::string &ciphertextHex, const std::string &ephemeralKeyHex,
                                      const std::string &id, const std::string &senderPublicKey,
                                      const std::string &to)
{
    protocol::PreKeyMessage message;
    message.id = id;
    message.to = to;
    message.fromSealedCert = protocol::textToBytes(senderPublicKey);
    message.ephemeralKey = protocol::hexToBytes(ephemeralKeyHex);
    message.ciphertext = protocol::hexToBytes(ciphertextHex);
    return message;
}

} // namespace corvane
