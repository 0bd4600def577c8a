/*
 * Seals and opens text with XChaCha20-Poly1305 under a 32-byte key, with each seal drawing its own
 * random nonce. It also provides the byte-appending helpers used to build associated data.
 */
#include "aead.hpp"

#include "error.hpp"

namespace cv {

Sealed aead_seal(const Key32 &key, std::string_view plaintext, const Bytes &ad)
{
    Sealed s;
    randombytes_buf(s.nonce.data(), s.nonce.size());
    // Room for the text plus the 16-byte tag; len reports the size actually written.
    s.ciphertext.resize(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        s.ciphertext.data(), &len, reinterpret_cast<const unsigned char *>(plaintext.data()),
        plaintext.size(), ad.data(), ad.size(), nullptr, s.nonce.data(), key.data());
    s.ciphertext.resize(len);
    return s;
}

SecretString aead_open(const Key32 &key, const Secret<crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> &nonce,
                       const Bytes &ciphertext, const Bytes &ad, const char *failure)
{
    // A ciphertext shorter than the tag cannot authenticate, so it gets the same failure message
    // as a bad tag.
    if (ciphertext.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES)
        throw CryptoError(failure);
    SecretString plain(ciphertext.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
    unsigned long long len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char *>(plain.data()), &len,
                                                   nullptr, ciphertext.data(), ciphertext.size(), ad.data(),
                                                   ad.size(), nonce.data(), key.data()) != 0)
        throw CryptoError(failure);
    plain.resize(len);
    // Results leave the library as NUL-terminated strings, so an inner NUL would silently cut the
    // text short.
    if (plain.find('\0') != SecretString::npos)
        throw CryptoError("the decrypted text contains a NUL character");
    return plain;
}

void append(Bytes &out, const unsigned char *data, std::size_t size)
{
    out.insert(out.end(), data, data + size);
}

// Most significant byte first: 0x01020304 appends 01 02 03 04.
void append_u32_be(Bytes &out, std::uint32_t v)
{
    const unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    append(out, b, 4);
}

} // namespace cv
