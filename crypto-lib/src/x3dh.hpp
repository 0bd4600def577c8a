// X3DH key agreement (Signal's published X3DH, on the X25519 identity keys):
//   initiator: DH1 = DH(IK_A, SPK_B), DH2 = DH(EK_A, IK_B), DH3 = DH(EK_A, SPK_B), DH4 = DH(EK_A, OPK_B)
//   SK = HKDF-SHA256(salt = 32 zero bytes, ikm = 32 x 0xFF || DH1 || DH2 || DH3 [|| DH4],
//                    info = "corvane-x3dh-v1", 32 bytes)
//   AD = IK_A public || IK_B public (the initiator's identity first)
// DH4 only with a one-time pre-key. Any all-zero DH output is an error.
//
// The shared-secret text handed to the ratchet is compact JSON:
//   initiator: {"v":1,"sk":hex32,"ad":hex64,"spk":hex32}
//   responder: {"v":1,"sk":hex32,"ad":hex64,"spk":hex32,"spk_secret":hex32}
// where "spk" is the responder's signed pre-key (its public key; on the responder's side also its secret).
#pragma once

#include "keys.hpp"

#include <optional>

namespace cv {

struct SharedSecret {
    Key32 sk;
    Secret<64> ad;
    Key32 spk_public;
    std::optional<Key32> spk_secret; // responder only
};

struct X3dhInitiation {
    SharedSecret secret;
    Key32 ephemeral_public;
};

X3dhInitiation x3dh_initiate(const Key32 &own_identity_secret, const Key32 &own_identity_public,
                             const Key32 &peer_identity_public, const Key32 &peer_signed_pre_key,
                             const std::optional<Key32> &peer_one_time_pre_key);

SharedSecret x3dh_respond(const Key32 &own_identity_secret, const Key32 &own_signed_pre_key_secret,
                          const std::optional<Key32> &own_one_time_pre_key_secret,
                          const Key32 &peer_identity_public, const Key32 &peer_ephemeral_public);

SecretString format_shared_secret(const SharedSecret &s);
SharedSecret parse_shared_secret(const char *text);

} // namespace cv
