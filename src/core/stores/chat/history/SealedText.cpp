/*
 * Seals a text as UTF-8 with XChaCha20-Poly1305 under a fresh random 24-byte nonce, with the row
 * context as associated data. The result is a format byte, the nonce, then the ciphertext with its
 * 16-byte tag. openText rejects bad lengths and format bytes before decrypting. It accepts the
 * result only when both the tag and the UTF-8 check pass. Both functions wipe their plaintext
 * buffer once they are done with it.
 */
#include "stores/chat/history/SealedText.h"

#include <QStringDecoder>

#include <sodium.h>

namespace corvane::history {
namespace {

constexpr char kFormat = 0x01;
constexpr qsizetype kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr qsizetype kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Fails the build if StorageKey's size differs from the cipher's key size, so key.data() is always
// read at the length the cipher expects.
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == StorageKey::kSize);

const unsigned char *bytes(const QByteArray &data)
{
    return reinterpret_cast<const unsigned char *>(data.constData());
}

} // namespace

QByteArray sealText(const QString &text, const QByteArray &context, const StorageKey &key)
{
    QByteArray plain = text.toUtf8();
    // Example: "hi" is 2 UTF-8 bytes, so the sealed text is 1 + 24 + 2 + 16 = 43 bytes.
    QByteArray sealed(1 + kNonce + plain.size() + kTag, Qt::Uninitialized);
    auto *out = reinterpret_cast<unsigned char *>(sealed.data());
    out[0] = kFormat;
    randombytes_buf(out + 1, kNonce);
    unsigned long long length = 0;
    // The ciphertext and tag go directly after the nonce. The nonce bytes at out + 1 are the same
    // bytes passed as the nonce, so the reader finds the nonce it needs.
    crypto_aead_xchacha20poly1305_ietf_encrypt(out + 1 + kNonce, &length, bytes(plain),
                                               static_cast<unsigned long long>(plain.size()), bytes(context),
                                               static_cast<unsigned long long>(context.size()), nullptr, out + 1,
                                               key.data());
    sodium_memzero(plain.data(), static_cast<size_t>(plain.size()));
    return sealed;
}

std::optional<QString> openText(const QByteArray &sealed, const QByteArray &context, const StorageKey &key)
{
    // 41 bytes is the size of a sealed empty text. Anything shorter, or with another format byte,
    // is refused before any decryption.
    if (sealed.size() < 1 + kNonce + kTag || sealed[0] != kFormat) {
        return std::nullopt;
    }
    QByteArray plain(sealed.size() - 1 - kNonce - kTag, Qt::Uninitialized);
    unsigned long long length = 0;
    const unsigned char *in = bytes(sealed);
    // The length passed includes the tag. Decryption checks the tag over the ciphertext and the
    // context, so a wrong key, a wrong row or altered bytes all give nothing.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char *>(plain.data()), &length, nullptr,
                                                   in + 1 + kNonce,
                                                   static_cast<unsigned long long>(sealed.size() - 1 - kNonce),
                                                   bytes(context), static_cast<unsigned long long>(context.size()),
                                                   in + 1, key.data()) != 0) {
        return std::nullopt;
    }
    // A stateless decoder reports invalid UTF-8 found in this buffer through hasError(), and the
    // text is then discarded.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(plain);
    sodium_memzero(plain.data(), static_cast<size_t>(plain.size()));
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}

} // namespace corvane::history
