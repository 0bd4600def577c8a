#pragma once

#include <string_view>

namespace corvane::relay {

// True when the hex signature (64 bytes) over `message` checks out with the hex
// Ed25519 public key (32 bytes). Malformed hex is simply invalid.
bool verifyEd25519(std::string_view publicKeyHex, std::string_view signatureHex, std::string_view message);

// True when the X25519 key is the Montgomery form of the Ed25519 key, i.e. the
// two keys belong to one identity.
bool isMontgomeryFormOf(std::string_view x25519Hex, std::string_view ed25519Hex);

// 32 bytes written as 64 hex digits.
bool isKeyHex(std::string_view text);

} // namespace corvane::relay
