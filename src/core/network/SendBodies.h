#pragma once

#include "protocol/WireMessage.h"

#include <string>

namespace corvane {

// The "/send" bodies the relay link builds from what the chat store hands it.
// Each throws (ProtocolError, nlohmann's errors) on a value of the wrong shape.

// The envelope's JSON text as an object; anything else throws.
protocol::Json parseEnvelope(const std::string &envelopeJson);

// A ratchet envelope ("ratchet" true) as the record posted for it: "id" and
// "sender_pk" must be texts; "ciphertext" and "nonce" are hex ("" when
// absent); "message_number" is 0 when absent.
protocol::WireTextMessage wireTextMessageFromEnvelope(const std::string &to, const protocol::Json &envelope);

// A legacy or unencrypted envelope as posted: "to", then "id", "sender_pk",
// "nonce", "ciphertext" copied as they are (null when absent); no other key.
protocol::Json envelopeSendBody(const std::string &to, const protocol::Json &envelope);

// The first message of an X3DH session: the sender key as UTF-8 bytes, the
// ephemeral key and ciphertext decoded from hex, an empty nonce.
protocol::PreKeyMessage preKeyMessage(const std::string &ciphertextHex, const std::string &ephemeralKeyHex,
                                      const std::string &id, const std::string &senderPublicKey,
                                      const std::string &to);

} // namespace corvane
