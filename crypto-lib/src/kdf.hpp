// HMAC-SHA256 and HKDF-SHA256 (RFC 5869) on libsodium's HMAC.
#pragma once

#include "secure_buffer.hpp"

#include <string_view>

namespace cv {

Key32 hmac_sha256(const unsigned char *key, std::size_t key_size, const unsigned char *msg,
                  std::size_t msg_size);

// HMAC-SHA256 keyed once for several messages: each mac() starts from the keyed state, which saves the
// two key-block compressions a separate hmac_sha256() call would repeat. Wiped on destruction.
class HmacSha256 {
public:
    HmacSha256(const unsigned char *key, std::size_t key_size);
    ~HmacSha256();
    HmacSha256(const HmacSha256 &) = delete;
    HmacSha256 &operator=(const HmacSha256 &) = delete;

    Key32 mac(const unsigned char *msg, std::size_t msg_size) const;

private:
    crypto_auth_hmacsha256_state keyed_;
};

// HKDF-SHA256: extract with `salt` (an empty salt means 32 zero bytes), expand with `info` to `length`
// bytes (at most 255 * 32).
Bytes hkdf_sha256(const unsigned char *salt, std::size_t salt_size, const unsigned char *ikm,
                  std::size_t ikm_size, std::string_view info, std::size_t length);
// The same into `out` (`length` bytes).
void hkdf_sha256(const unsigned char *salt, std::size_t salt_size, const unsigned char *ikm,
                 std::size_t ikm_size, std::string_view info, unsigned char *out, std::size_t length);

} // namespace cv
