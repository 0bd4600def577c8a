// The Double Ratchet (Signal's specification) with its state and messages as JSON.
//
//   KDF_RK(rk, dh_out) = HKDF-SHA256(salt = rk, ikm = dh_out, info = "corvane-ratchet-v1", 64 bytes)
//                        -> new root key (first 32 bytes), chain key (last 32 bytes)
//   KDF_CK(ck)         = message key HMAC-SHA256(ck, 0x01), next chain key HMAC-SHA256(ck, 0x02)
//   header             = ratchet public key (32) || pn (u32 BE) || n (u32 BE) || message id (16 bytes)
//   AEAD               = XChaCha20-Poly1305-IETF, message key, random 24-byte nonce,
//                        AD = session AD (64) || header || extra associated data (if any)
//
// Message: {"id": hex16, "header_key": hex32, "pn": number, "n": number, "nonce": hex24,
//           "ciphertext": hex} and, only when extra associated data was given, "ad": its bytes as hex.
// State:   {"v":1, "ad", "dhs_public", "dhs_secret", "dhr" (null before the first received message),
//           "rk", "cks" (null until the session can send), "ckr" (null until it has received),
//           "ns", "nr", "pn", "skipped": [{"dh", "n", "mk"}, ...] oldest first}
#pragma once

#include "json_writer.hpp"
#include "keys.hpp"
#include "x3dh.hpp"

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

namespace cv {

inline constexpr std::uint32_t max_skip_per_chain = 1000;
inline constexpr std::size_t max_skipped_keys = 2000;

struct SkippedKey {
    Key32 dh;
    std::uint32_t n = 0;
    Key32 mk;
};

struct RatchetState {
    Secret<64> ad;
    X25519KeyPair dhs;
    std::optional<Key32> dhr;
    Key32 rk;
    std::optional<Key32> cks;
    std::optional<Key32> ckr;
    std::uint32_t ns = 0;
    std::uint32_t nr = 0;
    std::uint32_t pn = 0;
    std::deque<SkippedKey> skipped; // oldest first
};

RatchetState ratchet_init(const SharedSecret &secret, bool initiator);

// Advances the sending chain and returns the message JSON text.
SecretString ratchet_encrypt(RatchetState &state, std::string_view plaintext,
                             std::string_view associated_data);

struct RatchetMessage {
    Secret<16> id;
    Key32 header_key;
    std::uint32_t pn = 0;
    std::uint32_t n = 0;
    Secret<crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> nonce;
    Bytes ciphertext;
    Bytes extra; // the associated data ("ad"), empty when absent
};

// All or nothing: on any failure `state` is left exactly as it was.
SecretString ratchet_decrypt(RatchetState &state, const RatchetMessage &message);

SecretString state_to_text(const RatchetState &state);
void write_state(JsonWriter &out, const RatchetState &state);

// Read the NUL-terminated JSON texts strictly (json_reader.hpp): members by name, in any order and
// once each; unknown members are skipped.
RatchetState state_from_text(const char *text);
RatchetMessage message_from_text(const char *text);

} // namespace cv
