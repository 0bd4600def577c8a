/*
 * Sends JSON requests to the relay through a shared QNetworkAccessManager and turns each reply
 * into parsed JSON or an exception. post() and get() set TLS, a transfer timeout and the
 * signature, then await the reply. In Tor mode, if no HTTP status came back, they probe the proxy
 * so that an unreachable proxy is told apart from an unreachable relay. finish() then sorts the
 * reply into a timeout, a transport failure, a refused status with the relay's Date and
 * Retry-After, or a body to parse. ReplyPtr owns each reply and deletes it through the event loop.
 */
#include "network/RelayHttp.h"

#include "network/RelayAddress.h"
#include "network/RelayError.h"

#include <QCoroAbstractSocket>
#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QTcpSocket>
#include <QStringDecoder>

#include <algorithm>
#include <initializer_list>
#include <memory>

namespace corvane {
namespace {

struct DeleteLater {
    // deleteLater() is used instead of delete so that any of the reply's events still queued in
    // the event loop find it alive.
    void operator()(QObject *object) const { object->deleteLater(); }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, DeleteLater>;

// Errors Qt reports for an HTTP status it received; anything else means the
// exchange itself failed (refused, reset, timed out, cut short).
bool isStatusError(QNetworkReply::NetworkError error)
{
    // Qt files a 400 answer under the protocol errors.
    return error == QNetworkReply::NoError || error == QNetworkReply::ProtocolInvalidOperationError ||
           (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError) ||
           (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError);
}

QString strictUtf8(const QByteArray &bytes, const QString &what)
{
    // The decoder is stateless and the whole body is decoded as one chunk, so any invalid sequence
    // sets the error flag. An empty body decodes to an empty string.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        throw RelayError(what + QStringLiteral(" failed: response body is not valid UTF-8"));
    }
    return text;
}

// The Retry-After header: a number of seconds, or the time to try again at
// (counted from the relay's clock when it sent one).
std::optional<std::chrono::seconds> retryAfterOf(const QNetworkReply &reply, const std::optional<QDateTime> &relayTime)
{
    const QByteArray value = reply.rawHeader(QByteArrayLiteral("Retry-After")).trimmed();
    if (value.isEmpty()) {
        return std::nullopt;
    }
    bool isNumber = false;
    const qint64 seconds = value.toLongLong(&isNumber);
    if (isNumber) {
        // A number is taken as seconds, with negatives raised to zero. For example, "120" gives
        // 120 s and "-5" gives 0 s.
        return std::chrono::seconds(std::max<qint64>(seconds, 0));
    }
    const QDateTime at = QDateTime::fromString(QString::fromLatin1(value), Qt::RFC2822Date);
    if (!at.isValid()) {
        return std::nullopt;
    }
    const QDateTime now = relayTime.value_or(QDateTime::currentDateTimeUtc());
    // A time 90 seconds after the relay's Date gives 90 s; a time already past gives 0 s.
    return std::chrono::seconds(std::max<qint64>(now.secsTo(at), 0));
}

// Whether the Tor proxy takes a connection at all (nothing is sent on it).
// Qt reports a proxy that refuses as any network error, in words that may
// be translated, so the proxy is asked directly.
QCoro::Task<bool> proxyAnswers(TorProxy proxy, std::chrono::milliseconds timeout)
{
    QTcpSocket socket;
    // The probe goes straight to the proxy's host and port and does not pass through any default
    // proxy.
    socket.setProxy(QNetworkProxy::NoProxy);
    auto connecting = qCoro(socket).connectToHost(proxy.host, proxy.port, QIODevice::ReadWrite,
                                                  QAbstractSocket::AnyIPProtocol, timeout);
    const bool answered = co_await connecting;
    // The connection is dropped without sending anything; only whether it was accepted matters.
    socket.abort();
    co_return answered;
}

protocol::Json finish(QNetworkReply &reply, const QString &method, const QUrl &url,
                      std::initializer_list<int> accepted)
{
    const QString what = method + QLatin1Char(' ') + url.toString();
    const QVariant statusAttribute = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // The transfer timeout aborts the reply as canceled, so this case has to be told apart before
    // the general transport check.
    if (reply.error() == QNetworkReply::OperationCanceledError) {
        throw RelayError(what + QStringLiteral(" failed: no answer in time"));
    }
    if (!statusAttribute.isValid() || !isStatusError(reply.error())) {
        throw RelayError(what + QStringLiteral(" failed: ") + reply.errorString());
    }
    const int status = statusAttribute.toInt();
    const QByteArray body = reply.readAll();
    // The body is decoded before the status is checked. A refusal whose body is not UTF-8 is
    // therefore reported as the encoding error, without its status.
    const QString text = strictUtf8(body, what);
    // For example, get() accepts only 200, so a 201 answer to it throws RelayError with status
    // 201.
    if (std::find(accepted.begin(), accepted.end(), status) == accepted.end()) {
        std::optional<QDateTime> relayTime;
        const QByteArray date = reply.rawHeader(QByteArrayLiteral("Date"));
        if (!date.isEmpty()) {
            // HTTP dates end in "GMT", which Qt's RFC 2822 reader does not take:
            // it reads the same time as "+0000".
            QString dateText = QString::fromLatin1(date);
            if (dateText.endsWith(QLatin1String(" GMT"))) {
                dateText = dateText.chopped(4) + QLatin1String(" +0000");
            }
            const QDateTime parsed = QDateTime::fromString(dateText, Qt::RFC2822Date);
            if (parsed.isValid()) {
                relayTime = parsed;
            }
        }
        throw RelayError(what + QStringLiteral(" failed: ") + QString::number(status) + QLatin1Char(' ') + text,
                         status, relayTime, retryAfterOf(reply, relayTime));
    }
    // A body that is not JSON, an empty 200 body included, throws nlohmann's parse_error.
    return protocol::Json::parse(body.constBegin(), body.constEnd());
}

} // namespace

RelayHttp::RelayHttp(QNetworkAccessManager &manager, std::chrono::milliseconds transferTimeout)
    : _manager(manager), _transferTimeout(transferTimeout)
{
}

void RelayHttp::authorize(QNetworkRequest &request, const QString &method, const QUrl &url,
                          const QByteArray &body) const
{
    // Without a signer, the request goes out with no signature headers.
    if (_signer) {
        signRequest(request, *_signer, method, requestTarget(url), body);
    }
}

void RelayHttp::applyTls(QNetworkRequest &request) const
{
    if (_tls) {
        request.setSslConfiguration(*_tls);
    }
}

QCoro::Task<> RelayHttp::throwIfProxyUnreachable(const QNetworkReply &reply) const
{
    // Only an exchange that got no answer can have failed at the proxy.
    if (!_torProxy || reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
        co_return;
    }
    const TorProxy proxy = *_torProxy;
    // The probe waits at most the smaller of the transfer timeout and 5 s. For example, a 30 s
    // timeout gives a 5 s probe and a 2 s timeout gives a 2 s probe.
    auto probing = proxyAnswers(proxy, std::min(_transferTimeout, std::chrono::milliseconds(5000)));
    if (!co_await probing) {
        throw TorProxyUnreachable(proxy.unreachableText());
    }
}

QCoro::Task<protocol::Json> RelayHttp::post(QUrl url, protocol::Json body)
{
    const QByteArray bytes = QByteArray::fromStdString(body.dump());
    QNetworkRequest request(url);
    applyTls(request);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // The timeout is given to Qt in milliseconds.
    request.setTransferTimeout(static_cast<int>(_transferTimeout.count()));
    // The request is signed over exactly the bytes that are posted.
    authorize(request, QStringLiteral("POST"), url, bytes);
    ReplyPtr reply(_manager.post(request, bytes));
    co_await reply.get();
    // The proxy is probed before finish(), so TorProxyUnreachable is thrown instead of finish()'s
    // generic transport error.
    auto checking = throwIfProxyUnreachable(*reply);
    co_await checking;
    co_return finish(*reply, QStringLiteral("POST"), url, {200, 201});
}

QCoro::Task<protocol::Json> RelayHttp::get(QUrl url)
{
    QNetworkRequest request(url);
    applyTls(request);
    request.setTransferTimeout(static_cast<int>(_transferTimeout.count()));
    authorize(request, QStringLiteral("GET"), url, QByteArray());
    ReplyPtr reply(_manager.get(request));
    co_await reply.get();
    auto checking = throwIfProxyUnreachable(*reply);
    co_await checking;
    co_return finish(*reply, QStringLiteral("GET"), url, {200});
}

} // namespace corvane
