#pragma once

#include "crypto/CryptoError.h"
#include "crypto/NativeCryptoLibrary.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace corvane {

// Text-to-text result of a library call ("public_key", "secret_key", …).
using CryptoMap = QMap<QString, QString>;

// The client's only door to libcorvane_crypto. Every operation is a plain
// synchronous call on texts: inputs go in as UTF-8, "ERROR:" results come back
// as CryptoError, JSON results are checked for shape. Without the library no
// operation pretends: each one fails with CryptoUnsupported ("… requires FFI").
class CryptoFFI {
public:
    // The process-wide instance, loading the library from the default places
    // on first use.
    static CryptoFFI &instance();

    // An instance over the library found at the first loadable candidate
    // (tests and tools pick their own library).
    explicit CryptoFFI(const QStringList &libraryCandidates);
    CryptoFFI(const CryptoFFI &) = delete;
    CryptoFFI &operator=(const CryptoFFI &) = delete;

    bool isAvailable() const { return _available; }

    CryptoMap generateKeypair() const;
    CryptoMap generateIdentity() const;
    QString sharedSecret(const QString &ownSecret, const QString &peerPublic) const;
    QString encrypt(const QString &sharedSecret, const QString &senderPublicKey, const QString &plaintext) const;
    QString decrypt(const QString &sharedSecret, const QString &envelopeJson) const;
    QString sign(const QString &message, const QString &ed25519Secret) const;
    bool verify(const QString &message, const QString &signature, const QString &ed25519Public) const;
    CryptoMap x3dhInitiate(const QString &ownSecret, const QString &ownPublic, const QString &peerIdentityKey,
                           const QString &peerSignedPreKey,
                           const std::optional<QString> &peerOneTimePreKey) const;
    QString x3dhRespond(const QString &ownSecret, const QString &signedPreKeySecret,
                        const std::optional<QString> &oneTimePreKeySecret, const QString &peerIdentityKey,
                        const QString &peerEphemeralKey) const;
    QString ratchetInit(const QString &sharedSecret, bool isInitiator) const;
    QString ratchetDhStep(const QString &state, const QString &peerRatchetKey) const;
    // "state" and "message" as JSON texts.
    CryptoMap ratchetEncrypt(const QString &state, const QString &plaintext) const;
    // "state" as JSON text and "plaintext".
    CryptoMap ratchetDecrypt(const QString &state, const QString &messageJson) const;
    QStringList deriveMnemonic(const QString &x25519Secret, const QString &ed25519Secret) const;
    CryptoMap recoverFromMnemonic(const QStringList &words, const QString &password) const;
    CryptoMap derivePublicKeys(const QString &x25519Secret, const QString &ed25519Secret) const;

private:
    void requireLibrary(const char *whatRequiresIt) const;

    NativeCryptoLibrary _library;
    bool _available = false;
};

} // namespace corvane
