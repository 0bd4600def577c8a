/*
 * Seals and opens legacy envelopes. A key derived with HKDF from the contact pair's shared secret
 * encrypts the plaintext with AEAD, and the envelope's id and sender_pk are bound in as associated
 * data. seal_envelope draws a fresh random id and builds the JSON object. open_envelope reads the
 * same fields back, rebuilds the same key and AD, and lets aead_open reject any mismatch.
 */
#include "legacy_envelope.hpp"

#include "aead.hpp"
#include "hex.hpp"
#include "json_fields.hpp"
#include "kdf.hpp"

#include <chrono>
#include <cstring>

namespace cv {

namespace {
constexpr char envelope_info[] = "corvane-legacy-envelope-v1";
constexpr const char *what = "envelope";

Key32 envelope_key(const Key32 &shared_secret)
{
    const Bytes okm = hkdf_sha256(nullptr, 0, shared_secret.data(), shared_secret.size(), envelope_info, 32);
    Key32 key;
    std::memcpy(key.data(), okm.data(), 32);
    return key;
}

Bytes envelope_ad(std::string_view id, std::string_view sender_pk)
{
    Bytes ad;
    // Each of the two length prefixes takes four bytes, hence the 8.
    ad.reserve(8 + id.size() + sender_pk.size());
    append_u32_be(ad, static_cast<std::uint32_t>(id.size()));
    append(ad, reinterpret_cast<const unsigned char *>(id.data()), id.size());
    append_u32_be(ad, static_cast<std::uint32_t>(sender_pk.size()));
    append(ad, reinterpret_cast<const unsigned char *>(sender_pk.data()), sender_pk.size());
    return ad;
}
} // namespace

Json seal_envelope(const Key32 &shared_secret, std::string_view sender_pk, std::string_view plaintext)
{
    // The AD frames sender_pk with a 32-bit length, so a longer text could not be represented.
    if (sender_pk.size() > 0xFFFFFFFFu)
        throw CryptoError("sender_pk is too long");
    Secret<16> id_bytes;
    randombytes_buf(id_bytes.data(), id_bytes.size());
    // The 16 random bytes become a 32-character hex id, and that text, not the raw bytes, goes
    // into the AD.
    const SecretString id = to_hex(id_bytes);
    const Sealed sealed = aead_seal(envelope_key(shared_secret), plaintext, envelope_ad(id, sender_pk));

    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    Json out = Json::object();
    out["id"] = id;
    out["sender_pk"] = SecretString(sender_pk);
    out["nonce"] = to_hex(sealed.nonce);
    out["ciphertext"] = to_hex(sealed.ciphertext);
    out["timestamp"] = static_cast<std::int64_t>(now.count());
    return out;
}

SecretString open_envelope(const Key32 &shared_secret, const Json &envelope)
{
    // The "timestamp" member is never read here, so its value has no effect on opening.
    const std::string_view id = text_field(envelope, "id", what);
    const std::string_view sender_pk = text_field(envelope, "sender_pk", what);
    const auto nonce = hex_field<crypto_aead_xchacha20poly1305_ietf_NPUBBYTES>(envelope, "nonce", what);
    const Bytes ciphertext = hex_bytes_field(envelope, "ciphertext", what);
    return aead_open(envelope_key(shared_secret), nonce, ciphertext, envelope_ad(id, sender_pk),
                     "decryption failed: wrong key or tampered envelope");
}

} // namespace cv
