/*
 * Seals bytes with XChaCha20-Poly1305 under the storage key and opens them again. Each value is
 * bound to its entry name through associated data that is authenticated but never stored. protect
 * draws a fresh nonce, writes nonce, ciphertext and tag into one buffer, and returns the marker
 * followed by Base64 of that buffer. unprotect reverses each step and gives nothing when any step
 * fails. isProtected tells sealed text from text in the clear by the marker alone.
 */
#include "storage/DataProtection.h"

#include <sodium.h>

namespace corvane::dataprotection {
namespace {

constexpr std::size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Lets key.data() go straight to libsodium as the cipher key, with no copy or resize.
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == StorageKey::kSize);

QByteArray associatedData(const QString &name)
{
    // Sealing under entry "a" and opening under entry "b" gives different associated data, so the
    // tag check fails and unprotect returns nothing.
    return QByteArrayLiteral("corvane/secure-storage/") + name.toUtf8();
}

const unsigned char *bytes(const QByteArray &data)
{
    return reinterpret_cast<const unsigned char *>(data.constData());
}

} // namespace

bool isProtected(const QString &stored)
{
    return stored.startsWith(QLatin1String(kMarker));
}

QString protect(const QByteArray &plain, const QString &name, const StorageKey &key)
{
    const QByteArray ad = associatedData(name);
    // One buffer holds nonce, ciphertext and tag in that order, for example 24 + 10 + 16 = 50
    // bytes for a 10-byte value.
    QByteArray sealed(static_cast<qsizetype>(kNonce + plain.size() + kTag), Qt::Uninitialized);
    auto *out = reinterpret_cast<unsigned char *>(sealed.data());
    // Each call draws a new random nonce, so sealing the same value twice gives different stored
    // text.
    randombytes_buf(out, kNonce);
    unsigned long long sealedLength = 0;
    // Writes the ciphertext and its appended tag just after the nonce, which is read back from the
    // front of the same buffer.
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        out + kNonce, &sealedLength, bytes(plain), static_cast<unsigned long long>(plain.size()), bytes(ad),
        static_cast<unsigned long long>(ad.size()), nullptr, out, key.data());
    return QLatin1String(kMarker) + QString::fromLatin1(sealed.toBase64());
}

std::optional<QByteArray> unprotect(const QString &stored, const QString &name, const StorageKey &key)
{
    if (!isProtected(stored)) {
        return std::nullopt;
    }
    // sizeof(kMarker) - 1 leaves out the terminating NUL, so exactly the marker is skipped.
    // AbortOnBase64DecodingErrors rejects stray characters instead of skipping them.
    const auto decoded = QByteArray::fromBase64Encoding(stored.mid(qsizetype(sizeof(kMarker) - 1)).toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    // Less than nonce plus tag cannot be a sealed value: 39 bytes is rejected, while 40 bytes is
    // an empty plaintext.
    if (!decoded || static_cast<std::size_t>(decoded.decoded.size()) < kNonce + kTag) {
        return std::nullopt;
    }
    const QByteArray &sealed = decoded.decoded;
    const QByteArray ad = associatedData(name);
    // The plaintext is what remains after the nonce and tag, for example 50 - 40 = 10 bytes.
    QByteArray plain(sealed.size() - qsizetype(kNonce + kTag), Qt::Uninitialized);
    unsigned long long plainLength = 0;
    // Checks the tag over the ciphertext and the associated data. A wrong key, a wrong entry name
    // or an altered byte all give a nonzero result.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char *>(plain.data()), &plainLength, nullptr, bytes(sealed) + kNonce,
            static_cast<unsigned long long>(sealed.size()) - kNonce, bytes(ad),
            static_cast<unsigned long long>(ad.size()), bytes(sealed), key.data()) != 0) {
        return std::nullopt;
    }
    return plain;
}

} // namespace corvane::dataprotection
