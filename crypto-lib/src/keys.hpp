// X25519 and Ed25519 building blocks over libsodium.
#pragma once

#include "secure_buffer.hpp"

#include <string_view>

namespace cv {

struct X25519KeyPair {
    Key32 public_key;
    Key32 secret_key;
};

X25519KeyPair generate_x25519();
Key32 x25519_public(const Key32 &secret_key);
// X25519(secret, peer); an all-zero result (small-order peer key) throws, naming `what`.
Key32 x25519_dh(const Key32 &secret_key, const Key32 &peer_public, const char *what);

using Ed25519Seed = Key32;
Key32 ed25519_public(const Ed25519Seed &seed);
// The X25519 secret scalar of an Ed25519 key (crypto_sign_ed25519_sk_to_curve25519).
Key32 ed25519_to_x25519_secret(const Ed25519Seed &seed);
Secret<64> ed25519_sign(std::string_view message, const Ed25519Seed &seed);
bool ed25519_verify(std::string_view message, const Secret<64> &signature, const Key32 &public_key);

} // namespace cv
