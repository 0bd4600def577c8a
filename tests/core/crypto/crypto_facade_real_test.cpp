// The facade over the real library: a whole conversation's worth of calls.
#include "crypto/CryptoFFI.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

using namespace corvane;

namespace {

// One facade over the library at REAL_CRYPTO_PATH, built on first use and shared by every test in
// this file.
const CryptoFFI &real()
{
    static CryptoFFI ffi(QStringList{QStringLiteral(REAL_CRYPTO_PATH)});
    return ffi;
}

// Exactly 64 lower-case hex digits; upper case or any other length fails.
bool isHex64(const QString &s)
{
    static const QRegularExpression re(QStringLiteral("^[0-9a-f]{64}$"));
    return re.match(s).hasMatch();
}

// Reads the "id" field of a ratchet message; text that is not a JSON object, or has no such field,
// gives an empty string.
QString messageId(const QString &messageJson)
{
    return QJsonDocument::fromJson(messageJson.toUtf8()).object().value("id").toString();
}

QString headerKey(const QString &messageJson)
{
    // Empty when the message has no "header_key", which deliver below reads as "no DH step
    // needed".
    return QJsonDocument::fromJson(messageJson.toUtf8()).object().value("header_key").toString();
}

} // namespace

TEST(CryptoFacadeReal, IdentitySignatureAndRecoveryPhrase)
{
    ASSERT_TRUE(real().isAvailable());
    const CryptoMap id = real().generateIdentity();
    for (const char *key : {"x25519_public", "x25519_secret", "ed25519_public", "ed25519_secret"}) {
        EXPECT_TRUE(isHex64(id.value(key))) << key;
    }

    // Verification must succeed for the signed text and fail when a single letter changes case.
    const QString signature = real().sign("hello", id.value("ed25519_secret"));
    EXPECT_TRUE(real().verify("hello", signature, id.value("ed25519_public")));
    EXPECT_FALSE(real().verify("hellO", signature, id.value("ed25519_public")));

    // Twelve words carry both secrets; recovering with an empty password must give the same
    // secrets back, and the public keys derived from them must match the originals.
    const QStringList words = real().deriveMnemonic(id.value("x25519_secret"), id.value("ed25519_secret"));
    ASSERT_EQ(words.size(), 12);
    const CryptoMap recovered = real().recoverFromMnemonic(words, QString());
    EXPECT_EQ(recovered.value("x25519_secret"), id.value("x25519_secret"));
    EXPECT_EQ(recovered.value("ed25519_secret"), id.value("ed25519_secret"));
    const CryptoMap publics = real().derivePublicKeys(recovered.value("x25519_secret"), recovered.value("ed25519_secret"));
    EXPECT_EQ(publics.value("x25519_public"), id.value("x25519_public"));
    EXPECT_EQ(publics.value("ed25519_public"), id.value("ed25519_public"));

    // A different password derives different keys, and eleven words are refused with CryptoError.
    EXPECT_NE(real().recoverFromMnemonic(words, "password").value("ed25519_secret"), id.value("ed25519_secret"));
    EXPECT_THROW(real().recoverFromMnemonic(words.mid(1), QString()), CryptoError);
}

TEST(CryptoFacadeReal, LegacyEnvelopeBetweenTwoContacts)
{
    const CryptoMap alice = real().generateKeypair();
    const CryptoMap bob = real().generateKeypair();
    const QString aliceSide = real().sharedSecret(alice.value("secret_key"), bob.value("public_key"));
    const QString bobSide = real().sharedSecret(bob.value("secret_key"), alice.value("public_key"));
    // Each side combines its own secret with the other's public key, and both must arrive at one
    // shared secret.
    EXPECT_EQ(aliceSide, bobSide);

    // Non-ASCII text, so the round trip also checks UTF-8 handling.
    const QString text = QString::fromUtf8("h\xC3\xA9 \xF0\x9F\x90\xB6");
    const QString envelope = real().encrypt(aliceSide, alice.value("public_key"), text);
    EXPECT_FALSE(envelope.contains(QString::fromUtf8("h\xC3\xA9")));
    EXPECT_EQ(real().decrypt(bobSide, envelope), text);

    QJsonObject tampered = QJsonDocument::fromJson(envelope.toUtf8()).object();
    // Swapping the sender key inside the envelope must make decryption throw.
    tampered["sender_pk"] = bob.value("public_key");
    EXPECT_THROW(real().decrypt(bobSide, QString::fromUtf8(QJsonDocument(tampered).toJson())), CryptoError);
}

TEST(CryptoFacadeReal, X3dhThenRatchetBothWays)
{
    const CryptoMap alice = real().generateIdentity();
    const CryptoMap bob = real().generateIdentity();
    const CryptoMap signedPreKey = real().generateKeypair();
    const CryptoMap oneTimePreKey = real().generateKeypair();

    // Alice uses Bob's identity key and both of his pre-keys; Bob answers with the matching
    // secrets plus Alice's identity key and the ephemeral key from her result.
    const CryptoMap initiated = real().x3dhInitiate(alice.value("x25519_secret"), alice.value("x25519_public"),
                                                    bob.value("x25519_public"), signedPreKey.value("public_key"),
                                                    oneTimePreKey.value("public_key"));
    const QString bobSecret = real().x3dhRespond(bob.value("x25519_secret"), signedPreKey.value("secret_key"),
                                                 oneTimePreKey.value("secret_key"), alice.value("x25519_public"),
                                                 initiated.value("ephemeral_public"));

    // Alice starts as initiator and Bob as responder, from the secrets each side derived.
    QString aliceState = real().ratchetInit(initiated.value("shared_secret"), true);
    QString bobState = real().ratchetInit(bobSecret, false);

    // When the message carries a header key, the state first takes a DH step; the state returned
    // by decrypt then replaces the caller's, so each delivery advances that side's session.
    auto deliver = [](QString &state, const QString &message) {
        const QString key = headerKey(message);
        if (!key.isEmpty()) {
            state = real().ratchetDhStep(state, key);
        }
        const CryptoMap out = real().ratchetDecrypt(state, message);
        state = out.value("state");
        return out.value("plaintext");
    };

    QStringList seenIds;
    // Three rounds of ping and pong make six messages, and all six ids must be distinct.
    for (int round = 0; round < 3; ++round) {
        const CryptoMap a = real().ratchetEncrypt(aliceState, QStringLiteral("ping %1").arg(round));
        aliceState = a.value("state");
        seenIds << messageId(a.value("message"));
        EXPECT_EQ(deliver(bobState, a.value("message")), QStringLiteral("ping %1").arg(round));

        const CryptoMap b = real().ratchetEncrypt(bobState, QStringLiteral("pong %1").arg(round));
        bobState = b.value("state");
        seenIds << messageId(b.value("message"));
        EXPECT_EQ(deliver(aliceState, b.value("message")), QStringLiteral("pong %1").arg(round));
    }
    seenIds.removeDuplicates();
    EXPECT_EQ(seenIds.size(), 6);

    // A replay is refused and leaves the session working.
    const CryptoMap again = real().ratchetEncrypt(aliceState, "once");
    aliceState = again.value("state");
    EXPECT_EQ(deliver(bobState, again.value("message")), "once");
    // A second delivery of the same message throws, and the next message from Alice must still
    // decrypt.
    EXPECT_THROW(deliver(bobState, again.value("message")), CryptoError);
    const CryptoMap after = real().ratchetEncrypt(aliceState, "after");
    EXPECT_EQ(deliver(bobState, after.value("message")), "after");
}
