/*
 * Signs relay requests. makeRequestSigner binds a user id to a signing function from the crypto
 * library. signRequest builds the signing text from the method, target, a millisecond timestamp
 * and the body, then sets the user, timestamp and signature headers.
 */
#include "network/RequestSigner.h"

#include "crypto/CryptoFFI.h"

#include "protocol/RequestSignature.h"

#include <QDateTime>
#include <QNetworkRequest>

#include <algorithm>

namespace corvane {
namespace {

QByteArray headerName(std::string_view name)
{
    return QByteArray(name.data(), static_cast<qsizetype>(name.size()));
}

} // namespace

RequestSigner makeRequestSigner(const CryptoFFI &crypto, const QString &userId, const QString &ed25519Secret)
{
    // The lambda keeps a reference to crypto, so crypto must outlive the signer; the secret is
    // copied into the lambda.
    return RequestSigner{
        userId, [&crypto, ed25519Secret](const QString &text) { return crypto.sign(text, ed25519Secret); }};
}

void signRequest(QNetworkRequest &request, const RequestSigner &signer, const QString &method,
                 const QString &target, const QByteArray &body)
{
    // The relay takes a signed request once: two alike (same text, same
    // millisecond) would be one. Timestamps of this process never repeat.
    static qint64 last = 0;
    // Two calls within the same millisecond, say 1000, get 1000 and then 1001. A clock that steps
    // back keeps counting up from the last value.
    last = std::max(QDateTime::currentMSecsSinceEpoch(), last + 1);
    const QByteArray timestamp = QByteArray::number(last);
    const std::string text = protocol::requestSigningText(
        method.toStdString(), target.toStdString(), timestamp.toStdString(),
        std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
    const QString signature = signer.sign(QString::fromStdString(text));
    request.setRawHeader(headerName(protocol::kUserHeader), signer.userId.toUtf8());
    request.setRawHeader(headerName(protocol::kTimestampHeader), timestamp);
    request.setRawHeader(headerName(protocol::kSignatureHeader), signature.toUtf8());
}

} // namespace corvane
