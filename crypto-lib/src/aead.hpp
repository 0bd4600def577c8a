// XChaCha20-Poly1305-IETF with a fresh random nonce.
#pragma once

#include "secure_buffer.hpp"

#include <string_view>

namespace cv {

struct Sealed {
    Secret<crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> nonce;
    Bytes ciphertext;
};

Sealed aead_seal(const Key32 &key, std::string_view plaintext, const Bytes &ad);
// Throws `failure` when the ciphertext does not authenticate.
SecretString aead_open(const Key32 &key, const Secret<crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> &nonce,
                       const Bytes &ciphertext, const Bytes &ad, const char *failure);

void append(Bytes &out, const unsigned char *data, std::size_t size);
template <std::size_t N> void append(Bytes &out, const Secret<N> &s)
{
    append(out, s.data(), N);
}
void append_u32_be(Bytes &out, std::uint32_t v);

} // namespace cv
