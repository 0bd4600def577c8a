/*
 * Implements HMAC-SHA256 and HKDF-SHA256 over libsodium's incremental HMAC, keeping every
 * intermediate state in a wrapper that wipes it when its scope ends. The one-shot hmac_sha256 and
 * HKDF's extract step each key a fresh state. HmacSha256 and HKDF's expand loop key a state once
 * and start each message from a copy of it. Both hkdf_sha256 overloads apply the same length
 * limit.
 */
#include "kdf.hpp"

#include "error.hpp"

#include <algorithm>

namespace cv {

namespace {
// Wipes the HMAC state whatever way the scope is left. A copy carries on from the same point, so a
// keyed state can be set up once and copied for each message.
struct HmacState {
    crypto_auth_hmacsha256_state st;
    HmacState(const unsigned char *key, std::size_t key_size)
    {
        crypto_auth_hmacsha256_init(&st, key, key_size);
    }
    // Copies an already keyed state, so the source stays untouched and reusable; only this copy is
    // advanced and then wiped.
    explicit HmacState(const crypto_auth_hmacsha256_state &keyed) : st(keyed) {}
    HmacState(const HmacState &) = delete;
    HmacState &operator=(const HmacState &) = delete;
    ~HmacState() { sodium_memzero(&st, sizeof st); }
    void update(const unsigned char *data, std::size_t size)
    {
        crypto_auth_hmacsha256_update(&st, data, size);
    }
    void final(unsigned char *out) { crypto_auth_hmacsha256_final(&st, out); }
};
} // namespace

Key32 hmac_sha256(const unsigned char *key, std::size_t key_size, const unsigned char *msg,
                  std::size_t msg_size)
{
    Key32 out;
    HmacState h(key, key_size);
    h.update(msg, msg_size);
    h.final(out.data());
    return out;
}

HmacSha256::HmacSha256(const unsigned char *key, std::size_t key_size)
{
    crypto_auth_hmacsha256_init(&keyed_, key, key_size);
}

HmacSha256::~HmacSha256()
{
    sodium_memzero(&keyed_, sizeof keyed_);
}

Key32 HmacSha256::mac(const unsigned char *msg, std::size_t msg_size) const
{
    Key32 out;
    // Works on a copy, so keyed_ never changes; that is why mac can be const and can be called
    // again for another message.
    HmacState h(keyed_);
    h.update(msg, msg_size);
    h.final(out.data());
    return out;
}

void hkdf_sha256(const unsigned char *salt, std::size_t salt_size, const unsigned char *ikm,
                 std::size_t ikm_size, std::string_view info, unsigned char *out, std::size_t length)
{
    constexpr std::size_t hash_len = crypto_auth_hmacsha256_BYTES;
    // The limit of 255 blocks also keeps the one-byte block counter i from wrapping to 0.
    if (length > 255 * hash_len)
        throw CryptoError("HKDF output too long");

    const Key32 zero_salt;
    if (salt_size == 0) {
        salt = zero_salt.data();
        salt_size = hash_len;
    }
    const Key32 prk = hmac_sha256(salt, salt_size, ikm, ikm_size);
    const HmacState keyed(prk.data(), prk.size());

    Key32 t;
    std::size_t done = 0;
    // T(i) = HMAC(PRK, T(i-1) || info || i), with T(0) empty. For a length of 42, block 1 copies
    // 32 bytes and block 2 copies min(32, 10) = 10. A length of 0 runs no block.
    for (unsigned char i = 1; done < length; ++i) {
        HmacState h(keyed.st);
        if (i > 1)
            h.update(t.data(), t.size());
        h.update(reinterpret_cast<const unsigned char *>(info.data()), info.size());
        h.update(&i, 1);
        h.final(t.data());
        const std::size_t n = std::min(hash_len, length - done);
        std::copy_n(t.data(), n, out + done);
        done += n;
    }
}

Bytes hkdf_sha256(const unsigned char *salt, std::size_t salt_size, const unsigned char *ikm,
                  std::size_t ikm_size, std::string_view info, std::size_t length)
{
    // Checked here as well, so an oversize length throws before the output buffer is allocated.
    if (length > 255 * crypto_auth_hmacsha256_BYTES)
        throw CryptoError("HKDF output too long");
    Bytes okm(length);
    hkdf_sha256(salt, salt_size, ikm, ikm_size, info, okm.data(), length);
    return okm;
}

} // namespace cv
