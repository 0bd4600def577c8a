/*
 * Fetches the release description and the update archive from the relay's host through the given
 * network manager. request builds each GET with a one-minute stall timeout and the optional TLS
 * configuration. checkVersion reads the whole answer at once, while downloadUpdate streams it to a
 * file chunk by chunk on readyRead. Every failure ends in a log line and an empty result. Replies
 * are held by ReplyPtr and released with deleteLater when the coroutine ends.
 */
#include "network/UpdateService.h"

#include "logging/Log.h"

#include "protocol/Routes.h"

#include <QCoroNetworkReply>
#include <QCoroSignal>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>

#include <memory>

namespace corvane {
namespace {

const QString kComponent = QStringLiteral("UpdateService");
// A request that makes no progress for this long fails.
constexpr int kTransferTimeoutMs = 60000;

struct DeleteLater {
    void operator()(QObject *object) const { object->deleteLater(); }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, DeleteLater>;

// Gives nothing when no HTTP status arrived at all, for example when the connection or the proxy
// failed. Callers treat that as a transport failure, not as an HTTP error.
std::optional<int> statusOf(const QNetworkReply &reply)
{
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() ? std::optional(status.toInt()) : std::nullopt;
}

} // namespace

UpdateService::UpdateService(QNetworkAccessManager &network, RelayAddress relay, std::optional<QSslConfiguration> tls)
    : m_network(network), m_relay(std::move(relay)), m_tls(std::move(tls))
{
}

QNetworkRequest UpdateService::request(std::string_view route) const
{
    QNetworkRequest request(m_relay.httpUrl(QString::fromLatin1(route.data(), static_cast<qsizetype>(route.size()))));
    request.setRawHeader("Connection", "close");
    request.setTransferTimeout(kTransferTimeoutMs);
    if (m_tls) {
        request.setSslConfiguration(*m_tls);
    }
    return request;
}

QCoro::Task<std::optional<protocol::Json>> UpdateService::checkVersion()
{
    ReplyPtr reply(m_network.get(request(protocol::route::kVersion)));
    co_await reply.get();
    try {
        const std::optional<int> status = statusOf(*reply);
        if (!status) {
            throw std::runtime_error(reply->errorString().toStdString());
        }
        const QByteArray body = reply->readAll();
        // The body is checked as UTF-8 before the status, so a non-UTF-8 answer is logged as a
        // failure even when the status is not 200.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
        (void)decoder.decode(body);
        if (decoder.hasError()) {
            throw std::runtime_error("the answer is not valid UTF-8");
        }
        if (*status != 200) {
            log(kComponent, QStringLiteral("checkVersion: HTTP ") + QString::number(*status));
            co_return std::nullopt;
        }
        protocol::Json json = protocol::Json::parse(body.constBegin(), body.constEnd());
        if (!json.is_object()) {
            throw std::runtime_error("the answer is not a JSON object");
        }
        co_return json;
    } catch (const std::exception &e) {
        log(kComponent, QStringLiteral("checkVersion failed: ") + loggable(QString::fromUtf8(e.what()), 200));
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> UpdateService::downloadUpdate(QString path, Progress onProgress, qint64 maxBytes)
{
    ReplyPtr reply(m_network.get(request(protocol::route::kDownloadLatest)));
    QFile file(path);
    qint64 received = 0;
    qint64 total = -1;
    QString failure;
    // Writes what has arrived; the file is made only once the answer is a 200.
    auto takeChunk = [&] {
        // Runs on each readyRead and once more after finished. It ignores data after a recorded
        // failure or under any status but 200. A missing status counts too, since an empty
        // optional is unequal to 200.
        if (!failure.isEmpty() || statusOf(*reply) != 200) {
            return;
        }
        if (!file.isOpen()) {
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            total = length.isValid() ? length.toLongLong() : -1;
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                failure = QStringLiteral("cannot write ") + path + QStringLiteral(": ") + file.errorString();
                reply->abort();
                return;
            }
        }
        const QByteArray chunk = reply->readAll();
        if (chunk.isEmpty()) {
            return;
        }
        if (file.write(chunk) != chunk.size()) {
            failure = QStringLiteral("cannot write ") + path + QStringLiteral(": ") + file.errorString();
            reply->abort();
            return;
        }
        received += chunk.size();
        // With maxBytes 1000 and two chunks of 600, received becomes 1200 and the reply is aborted
        // after the second chunk is written.
        if (maxBytes >= 0 && received > maxBytes) {
            failure = QStringLiteral("the archive is larger than announced");
            reply->abort();
            return;
        }
        if (onProgress) {
            onProgress(received, total);
        }
    };
    // The connection lives only as long as guard, a local of this coroutine. So takeChunk, which
    // captures locals by reference, is never called after the frame ends.
    QObject guard;
    QObject::connect(reply.get(), &QNetworkReply::readyRead, &guard, takeChunk);
    if (!reply->isFinished()) {
        co_await qCoro(reply.get(), &QNetworkReply::finished);
    }
    // Picks up bytes that arrived without a later readyRead, and opens the file for a 200 answer
    // whose body is empty.
    takeChunk();
    const std::optional<int> status = statusOf(*reply);
    // A non-200 status without an earlier failure is logged as an HTTP answer, not an error; the
    // file was never opened for it.
    if (failure.isEmpty() && status && *status != 200) {
        log(kComponent, QStringLiteral("downloadUpdate: HTTP ") + QString::number(*status));
        co_return std::nullopt;
    }
    if (failure.isEmpty() && reply->error() != QNetworkReply::NoError) {
        failure = reply->errorString();
    }
    if (failure.isEmpty() && !file.flush()) {
        failure = QStringLiteral("cannot write ") + path + QStringLiteral(": ") + file.errorString();
    }
    file.close();
    if (!failure.isEmpty()) {
        log(kComponent, QStringLiteral("downloadUpdate failed: ") + loggable(failure, 200));
        co_return std::nullopt;
    }
    co_return path;
}

} // namespace corvane
