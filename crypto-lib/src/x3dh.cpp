/*
 * Runs both sides of X3DH and stores the result as a versioned JSON text. Each side computes the
 * same three or four DH outputs in the same order: one side uses the initiator's secrets with the
 * peer's public keys, the other uses the mirrored pair. Both sides feed these outputs to derive_sk
 * and build the AD with the initiator's identity first. The responder's result also keeps its
 * signed pre-key secret, which the format and parse functions carry as the optional spk_secret
 * member.
 */
#include "x3dh.hpp"

#include "aead.hpp"
#include "hex.hpp"
#include "json_fields.hpp"
#include "kdf.hpp"

#include <cstring>

namespace cv {

namespace {
constexpr char x3dh_info[] = "corvane-x3dh-v1";
constexpr const char *what = "shared secret";

Key32 derive_sk(const Key32 &dh1, const Key32 &dh2, const Key32 &dh3, const std::optional<Key32> &dh4)
{
    Bytes ikm;
    // Reserves room for the 32-byte prefix and up to four DH outputs, so the appends below do not
    // reallocate.
    ikm.reserve(32 * 5);
    ikm.assign(32, 0xFF);
    append(ikm, dh1);
    append(ikm, dh2);
    append(ikm, dh3);
    if (dh4)
        append(ikm, *dh4);
    const Bytes okm = hkdf_sha256(nullptr, 0, ikm.data(), ikm.size(), x3dh_info, 32);
    Key32 sk;
    std::memcpy(sk.data(), okm.data(), 32);
    return sk;
}

Secret<64> make_ad(const Key32 &initiator_identity, const Key32 &responder_identity)
{
    Secret<64> ad;
    std::memcpy(ad.data(), initiator_identity.data(), 32);
    std::memcpy(ad.data() + 32, responder_identity.data(), 32);
    return ad;
}
} // namespace

X3dhInitiation x3dh_initiate(const Key32 &own_identity_secret, const Key32 &own_identity_public,
                             const Key32 &peer_identity_public, const Key32 &peer_signed_pre_key,
                             const std::optional<Key32> &peer_one_time_pre_key)
{
    // Refuses a mismatched pair, because the public half goes into the AD while the secret half
    // computes DH1.
    if (!equal(x25519_public(own_identity_secret), own_identity_public))
        throw CryptoError("own identity public key does not match own identity secret key");
    const X25519KeyPair ek = generate_x25519();
    const Key32 dh1 = x25519_dh(own_identity_secret, peer_signed_pre_key, "X3DH with the signed pre-key");
    const Key32 dh2 = x25519_dh(ek.secret_key, peer_identity_public, "X3DH with the peer identity key");
    const Key32 dh3 = x25519_dh(ek.secret_key, peer_signed_pre_key, "X3DH with the signed pre-key");
    std::optional<Key32> dh4;
    if (peer_one_time_pre_key)
        dh4 = x25519_dh(ek.secret_key, *peer_one_time_pre_key, "X3DH with the one-time pre-key");

    X3dhInitiation out;
    out.secret.sk = derive_sk(dh1, dh2, dh3, dh4);
    out.secret.ad = make_ad(own_identity_public, peer_identity_public);
    out.secret.spk_public = peer_signed_pre_key;
    out.ephemeral_public = ek.public_key;
    return out;
}

SharedSecret x3dh_respond(const Key32 &own_identity_secret, const Key32 &own_signed_pre_key_secret,
                          const std::optional<Key32> &own_one_time_pre_key_secret,
                          const Key32 &peer_identity_public, const Key32 &peer_ephemeral_public)
{
    // X25519 is symmetric, so DH(SPK_B, IK_A) here equals the initiator's DH(IK_A, SPK_B), and
    // likewise for the other outputs. The order dh1 to dh4 must match the initiator's order for
    // both sides to reach the same SK.
    const Key32 dh1 =
        x25519_dh(own_signed_pre_key_secret, peer_identity_public, "X3DH with the peer identity key");
    const Key32 dh2 =
        x25519_dh(own_identity_secret, peer_ephemeral_public, "X3DH with the peer ephemeral key");
    const Key32 dh3 =
        x25519_dh(own_signed_pre_key_secret, peer_ephemeral_public, "X3DH with the peer ephemeral key");
    std::optional<Key32> dh4;
    if (own_one_time_pre_key_secret)
        dh4 = x25519_dh(*own_one_time_pre_key_secret, peer_ephemeral_public,
                        "X3DH with the peer ephemeral key");

    SharedSecret out;
    out.sk = derive_sk(dh1, dh2, dh3, dh4);
    // Here the peer is the initiator, so its identity comes first, giving the same 64 bytes as the
    // initiator's AD.
    out.ad = make_ad(peer_identity_public, x25519_public(own_identity_secret));
    out.spk_public = x25519_public(own_signed_pre_key_secret);
    out.spk_secret = own_signed_pre_key_secret;
    return out;
}

SecretString format_shared_secret(const SharedSecret &s)
{
    Json j = Json::object();
    j["v"] = 1;
    j["sk"] = to_hex(s.sk);
    j["ad"] = to_hex(s.ad);
    j["spk"] = to_hex(s.spk_public);
    if (s.spk_secret)
        j["spk_secret"] = to_hex(*s.spk_secret);
    // Keys keep their insertion order, so the text lists v, sk, ad and spk, then spk_secret when
    // present.
    return j.dump();
}

SharedSecret parse_shared_secret(const char *text)
{
    const Json j = parse_object(text, what);
    const Json &v = field(j, "v", what);
    // The parser stores a non-negative integer as unsigned, so "v":1 passes, while 1.0, -1 or any
    // other version throws.
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() != 1)
        throw CryptoError("shared secret has an unknown version");
    SharedSecret s;
    s.sk = hex_field<32>(j, "sk", what);
    s.ad = hex_field<64>(j, "ad", what);
    s.spk_public = hex_field<32>(j, "spk", what);
    if (has_value(j, "spk_secret"))
        s.spk_secret = hex_field<32>(j, "spk_secret", what);
    return s;
}

} // namespace cv
