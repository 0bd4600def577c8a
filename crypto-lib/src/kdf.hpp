// HMAC-SHA256 and HKDF-SHA256 (RFC 5869) on libsodium's HMAC.
#pragma once

#include "secure_buffer.hpp"

#include <string_view>

namespace cv {

Key32 hmac_sha256(const unsigned char *key, std::size_t key_size, const unsigned char *msg,
                  std::size_t msg_size);

// HKDF-SHA256: extract with `salt` (an empty salt means 32 zero bytes), expand with `info` to `length`
// bytes (at most 255 * 32).
Bytes hkdf_sha256(const unsigned char *salt, std::size_t salt_size, const unsigned char *ikm,
                  std::size_t ikm_size, std::string_view info, std::size_t length);

} // namespace cv
