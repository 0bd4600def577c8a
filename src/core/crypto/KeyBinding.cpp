/*
 * Checks that an Ed25519 public key converts to a given X25519 public key. Both keys are decoded
 * from hex and their lengths checked, then libsodium converts the signing key and the result is
 * compared with the agreement key.
 */
#include "crypto/KeyBinding.h"

#include <QByteArray>

#include <sodium.h>

namespace corvane {

bool signingKeyBelongsTo(const QString &ed25519PublicHex, const QString &x25519PublicHex)
{
    const QByteArray ed = QByteArray::fromHex(ed25519PublicHex.toLatin1());
    const QByteArray x = QByteArray::fromHex(x25519PublicHex.toLatin1());
    // fromHex skips characters it cannot read, so the text-length checks reject input with stray
    // characters or an odd length that would otherwise decode to the right size.
    if (ed.size() != crypto_sign_PUBLICKEYBYTES || x.size() != crypto_scalarmult_curve25519_BYTES ||
        ed25519PublicHex.size() != 2 * ed.size() || x25519PublicHex.size() != 2 * x.size() ||
        sodium_init() < 0) {
        return false;
    }
    unsigned char converted[crypto_scalarmult_curve25519_BYTES];
    if (crypto_sign_ed25519_pk_to_curve25519(converted,
                                             reinterpret_cast<const unsigned char *>(ed.constData())) != 0) {
        return false;
    }
    // sodium_memcmp takes the same time wherever the bytes differ.
    return sodium_memcmp(converted, x.constData(), sizeof converted) == 0;
}

} // namespace corvane
