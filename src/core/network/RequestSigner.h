#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

class QNetworkRequest;

namespace corvane {

class CryptoFFI;

// Signs the relay requests of one identity: the user id they act for and a
// function giving the hex Ed25519 signature of a text.
struct RequestSigner {
    QString userId;
    std::function<QString(const QString &text)> sign;
};

// A signer over the crypto facade with the identity's Ed25519 secret key.
// The facade must outlive the signer.
RequestSigner makeRequestSigner(const CryptoFFI &crypto, const QString &userId, const QString &ed25519Secret);

// Adds X-Corvane-User, X-Corvane-Timestamp (ms since the epoch) and
// X-Corvane-Signature for a request with this method, target (path and query
// as sent) and body bytes. Throws whatever the signer throws.
void signRequest(QNetworkRequest &request, const RequestSigner &signer, const QString &method,
                 const QString &target, const QByteArray &body);

} // namespace corvane
