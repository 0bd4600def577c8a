/*
 * Derives an account's keys from a 16-byte recovery seed, and recovers that seed from the keys.
 * seed_tag is a keyed BLAKE2b-128 of the seed. The Ed25519 seed is the recovery seed followed by
 * that tag, and the X25519 pair is converted from the Ed25519 key, so one seed fixes all four
 * keys. recovery_seed_of runs the derivation backwards and checks both links, and mix_password
 * maps a seed and a password to another seed through Argon2id.
 */
#include "identity.hpp"

#include "error.hpp"

#include <cstring>

namespace cv {

namespace {
constexpr char identity_tag_key[] = "corvane-identity-v1";
constexpr char password_salt[] = "corvane-recovery";
// The salt is the literal's bytes without its NUL, and crypto_pwhash reads exactly
// crypto_pwhash_SALTBYTES of them, so the literal's length must match.
static_assert(sizeof password_salt - 1 == crypto_pwhash_SALTBYTES);
constexpr unsigned long long password_opslimit = 2;
constexpr std::size_t password_memlimit = 64u * 1024u * 1024u;

Secret<16> seed_tag(const RecoverySeed &seed)
{
    Secret<16> tag;
    crypto_generichash(tag.data(), tag.size(), seed.data(), seed.size(),
                       reinterpret_cast<const unsigned char *>(identity_tag_key),
                       sizeof identity_tag_key - 1);
    return tag;
}

Ed25519Seed ed25519_seed_of(const RecoverySeed &seed)
{
    Ed25519Seed ed;
    std::memcpy(ed.data(), seed.data(), 16);
    const Secret<16> tag = seed_tag(seed);
    std::memcpy(ed.data() + 16, tag.data(), 16);
    return ed;
}
} // namespace

Identity identity_from_recovery_seed(const RecoverySeed &seed)
{
    Identity id;
    id.ed25519_seed = ed25519_seed_of(seed);
    id.ed25519_public = ed25519_public(id.ed25519_seed);
    // The X25519 secret is converted from the Ed25519 seed rather than chosen on its own, which is
    // the link recovery_seed_of checks on the way back.
    id.x25519_secret = ed25519_to_x25519_secret(id.ed25519_seed);
    id.x25519_public = x25519_public(id.x25519_secret);
    return id;
}

RecoverySeed recovery_seed_of(const Key32 &x25519_secret, const Ed25519Seed &ed25519_seed)
{
    RecoverySeed seed;
    std::memcpy(seed.data(), ed25519_seed.data(), 16);
    const Secret<16> tag = seed_tag(seed);
    // sodium_memcmp compares in constant time. The tag check runs first, so keys made from no
    // recovery seed are refused before the X25519 comparison.
    if (sodium_memcmp(tag.data(), ed25519_seed.data() + 16, 16) != 0)
        throw CryptoError("the Ed25519 key was not made from a recovery seed");
    if (!equal(ed25519_to_x25519_secret(ed25519_seed), x25519_secret))
        throw CryptoError("the X25519 secret key does not belong to the Ed25519 key");
    return seed;
}

RecoverySeed mix_password(const RecoverySeed &seed, std::string_view password)
{
    // An empty password keeps the seed, so a phrase restored without one names the same identity
    // as the bare seed.
    if (password.empty())
        return seed;
    Bytes input(seed.size() + password.size());
    std::memcpy(input.data(), seed.data(), seed.size());
    std::memcpy(input.data() + seed.size(), password.data(), password.size());
    RecoverySeed out;
    // The salt is fixed, so the same seed and password always give the same result; a nonzero
    // return throws.
    if (crypto_pwhash(out.data(), out.size(), reinterpret_cast<const char *>(input.data()), input.size(),
                      reinterpret_cast<const unsigned char *>(password_salt), password_opslimit,
                      password_memlimit, crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw CryptoError("password hashing failed (out of memory)");
    return out;
}

} // namespace cv
