/*
 * Wraps libsodium's X25519 and Ed25519 calls in fixed-size, wiped key types. Ed25519 operations
 * take only the 32-byte seed. For each call they rebuild libsodium's 64-byte expanded secret key
 * in a scoped object that is wiped on release, so no expanded key outlives the call.
 */
#include "keys.hpp"

#include "error.hpp"

#include <string>

namespace cv {

namespace {
// The libsodium expanded secret key (seed || public), wiped on release.
struct Ed25519Expanded {
    Secret<crypto_sign_SECRETKEYBYTES> sk;
    Key32 pk;
    explicit Ed25519Expanded(const Ed25519Seed &seed)
    {
        crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    }
};
} // namespace

X25519KeyPair generate_x25519()
{
    X25519KeyPair kp;
    randombytes_buf(kp.secret_key.data(), kp.secret_key.size());
    kp.public_key = x25519_public(kp.secret_key);
    return kp;
}

Key32 x25519_public(const Key32 &secret_key)
{
    Key32 pk;
    // A nonzero return from libsodium throws instead of handing back a public key.
    if (crypto_scalarmult_base(pk.data(), secret_key.data()) != 0)
        throw CryptoError("invalid X25519 secret key");
    return pk;
}

Key32 x25519_dh(const Key32 &secret_key, const Key32 &peer_public, const char *what)
{
    Key32 out;
    // Throws in either case: libsodium reports a failure, or the shared secret is all zero, which
    // a small-order peer key produces.
    if (crypto_scalarmult(out.data(), secret_key.data(), peer_public.data()) != 0 ||
        sodium_is_zero(out.data(), out.size()))
        throw CryptoError(std::string(what) + ": the public key is of small order");
    return out;
}

Key32 ed25519_public(const Ed25519Seed &seed)
{
    return Ed25519Expanded(seed).pk;
}

Key32 ed25519_to_x25519_secret(const Ed25519Seed &seed)
{
    const Ed25519Expanded ed(seed);
    Key32 x;
    // The conversion reads libsodium's 64-byte expanded key rather than the seed, which is why the
    // seed is expanded first.
    crypto_sign_ed25519_sk_to_curve25519(x.data(), ed.sk.data());
    return x;
}

Secret<64> ed25519_sign(std::string_view message, const Ed25519Seed &seed)
{
    const Ed25519Expanded ed(seed);
    Secret<64> sig;
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char *>(message.data()),
                         message.size(), ed.sk.data());
    return sig;
}

bool ed25519_verify(std::string_view message, const Secret<64> &signature, const Key32 &public_key)
{
    // Gives true only on a zero return, meaning the signature is valid for exactly this message
    // and public key.
    return crypto_sign_verify_detached(signature.data(),
                                       reinterpret_cast<const unsigned char *>(message.data()),
                                       message.size(), public_key.data()) == 0;
}

} // namespace cv
