/*
 * Builds a fresh pre-key bundle: one new signed pre-key, signed with the Ed25519 identity seed,
 * and count new one-time pre-keys. Each pre-key is stored together with its secret key, for the
 * owner.
 */
#include "prekey_bundle.hpp"

#include "error.hpp"
#include "hex.hpp"

namespace cv {

namespace {
Json keypair_json(const X25519KeyPair &kp)
{
    Json j = Json::object();
    j["public_key"] = to_hex(kp.public_key);
    j["secret_key"] = to_hex(kp.secret_key);
    return j;
}
} // namespace

Json make_prekey_bundle(const Key32 &x25519_identity_public, const Ed25519Seed &identity, std::size_t count)
{
    // A count of 0 passes and yields an empty one_time_pre_keys array.
    if (count > max_one_time_pre_keys)
        throw CryptoError("at most 100 one-time pre-keys per bundle");
    const X25519KeyPair spk = generate_x25519();
    const SecretString spk_hex = to_hex(spk.public_key);

    Json j = Json::object();
    j["identity_key"] = to_hex(ed25519_public(identity));
    j["x25519_identity_key"] = to_hex(x25519_identity_public);
    j["signed_pre_key"] = keypair_json(spk);
    // Signs spk_hex, the same hex text that keypair_json writes as the signed pre-key's
    // public_key, so a verifier checks the signature against that member as written.
    j["signed_pre_key_sig"] = to_hex(ed25519_sign(spk_hex, identity));
    Json otks = Json::array();
    for (std::size_t i = 0; i < count; ++i)
        otks.push_back(keypair_json(generate_x25519()));
    j["one_time_pre_keys"] = std::move(otks);
    return j;
}

} // namespace cv
