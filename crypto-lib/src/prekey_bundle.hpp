// A pre-key bundle with its secrets, for an owner to keep the secrets and publish the rest:
//   {"identity_key": Ed25519 public hex, "x25519_identity_key": hex,
//    "signed_pre_key": {"public_key", "secret_key"},
//    "signed_pre_key_sig": Ed25519 signature of the signed pre-key's public key HEX TEXT,
//    "one_time_pre_keys": [{"public_key", "secret_key"}, ...]}
// The signature covers the 64-character hex text, the way the client signs and checks it.
#pragma once

#include "keys.hpp"

namespace cv {

inline constexpr std::size_t max_one_time_pre_keys = 100;

Json make_prekey_bundle(const Key32 &x25519_identity_public, const Ed25519Seed &identity, std::size_t count);

} // namespace cv
