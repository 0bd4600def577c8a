/*
 * Wraps libsodium key checks over hex-encoded input: each argument is first decoded to exactly the
 * byte length its key or signature type needs, and any failed decoding gives false instead of an
 * error.
 */
#include "auth/KeyChecks.h"

#include "protocol/Hex.h"

#include <sodium.h>

#include <array>

namespace corvane::relay {

bool verifyEd25519(std::string_view publicKeyHex, std::string_view signatureHex, std::string_view message)
{
    auto key = protocol::decodeHexExact(publicKeyHex, crypto_sign_PUBLICKEYBYTES);
    auto signature = protocol::decodeHexExact(signatureHex, crypto_sign_BYTES);
    if (!key || !signature) {
        return false;
    }
    // crypto_sign_verify_detached returns 0 only for a valid signature; the message is checked as
    // its raw bytes.
    return crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char *>(message.data()),
                                       message.size(), key->data()) == 0;
}

bool isMontgomeryFormOf(std::string_view x25519Hex, std::string_view ed25519Hex)
{
    auto x25519 = protocol::decodeHexExact(x25519Hex, crypto_scalarmult_curve25519_BYTES);
    auto ed25519 = protocol::decodeHexExact(ed25519Hex, crypto_sign_PUBLICKEYBYTES);
    if (!x25519 || !ed25519) {
        return false;
    }
    std::array<unsigned char, crypto_scalarmult_curve25519_BYTES> converted{};
    // The conversion fails for some Ed25519 keys, such as one that is not a valid curve point;
    // that counts as not matching.
    if (crypto_sign_ed25519_pk_to_curve25519(converted.data(), ed25519->data()) != 0) {
        return false;
    }
    // sodium_memcmp compares in constant time.
    return sodium_memcmp(converted.data(), x25519->data(), converted.size()) == 0;
}

bool isKeyHex(std::string_view text)
{
    // Exactly 32 bytes, so 64 hex digits; 62 or 66 digits give false.
    return protocol::decodeHexExact(text, 32).has_value();
}

} // namespace corvane::relay
