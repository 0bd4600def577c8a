// The legacy envelope: one X25519 secret per contact pair, XChaCha20-Poly1305 per message.
//   key   = HKDF-SHA256(salt = none, ikm = shared secret, info = "corvane-legacy-envelope-v1", 32 bytes)
//   AD    = u32be(len id) || id || u32be(len sender_pk) || sender_pk   (the texts' UTF-8 bytes)
//   {"id": 16 random bytes hex, "sender_pk", "nonce": 24 bytes hex, "ciphertext": hex, "timestamp": ms}
// "timestamp" is informative and not authenticated.
#pragma once

#include "secure_buffer.hpp"

#include <string_view>

namespace cv {

Json seal_envelope(const Key32 &shared_secret, std::string_view sender_pk, std::string_view plaintext);
SecretString open_envelope(const Key32 &shared_secret, const Json &envelope);

} // namespace cv
