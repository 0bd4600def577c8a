// The identity of an account and its derivation from a 16-byte recovery seed:
//   tag          = BLAKE2b-128(key = "corvane-identity-v1", message = recovery seed)
//   Ed25519 seed = recovery seed || tag                      (32 bytes)
//   X25519 secret = crypto_sign_ed25519_sk_to_curve25519(Ed25519 key of that seed)
//   X25519 public = X25519 base point multiple of that secret
// The tag makes a seed recognisable as made from a recovery seed; the X25519 key follows from the
// Ed25519 key, so the recovery seed alone restores both.
#pragma once

#include "keys.hpp"
#include "mnemonic.hpp"

#include <string_view>

namespace cv {

struct Identity {
    Key32 x25519_public;
    Key32 x25519_secret;
    Key32 ed25519_public;
    Ed25519Seed ed25519_seed;
};

Identity identity_from_recovery_seed(const RecoverySeed &seed);

// The recovery seed inside an Ed25519 seed, after checking (in constant time) its tag and that the
// X25519 secret is the one derived from it. Throws when the keys were not made from a recovery seed.
RecoverySeed recovery_seed_of(const Key32 &x25519_secret, const Ed25519Seed &ed25519_seed);

// A phrase restored with a password names another recovery seed:
//   Argon2id13(out 16 bytes, password = recovery seed || password bytes, salt = "corvane-recovery",
//              opslimit 2, memlimit 64 MiB)
// The empty password leaves the seed unchanged.
RecoverySeed mix_password(const RecoverySeed &seed, std::string_view password);

} // namespace cv
