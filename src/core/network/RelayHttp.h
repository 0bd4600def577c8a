#pragma once

#include "network/RequestSigner.h"
#include "network/TorProxy.h"

#include "protocol/WireMessage.h"

#include <QCoroTask>
#include <QSslConfiguration>
#include <QUrl>

#include <chrono>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

namespace corvane {

// The relay's HTTP transport: JSON in, JSON out, over one shared
// QNetworkAccessManager. Each request stands alone (its own reply, headers,
// timeout). Failures are thrown: RelayError for the transport, status and
// encoding, nlohmann's parse_error for a body that is not JSON.
class RelayHttp {
public:
    RelayHttp(QNetworkAccessManager &manager, std::chrono::milliseconds transferTimeout);

    // Requests made from now on carry the signature headers of this identity
    // (none while unset).
    void setSigner(std::optional<RequestSigner> signer) { _signer = std::move(signer); }
    bool hasSigner() const { return _signer.has_value(); }
    // The TLS settings of HTTPS requests (a pinned certificate); the
    // system's defaults while unset.
    void setTls(std::optional<QSslConfiguration> tls) { _tls = std::move(tls); }
    void applyTls(QNetworkRequest &request) const;
    // In Tor mode, the proxy every request goes through (the manager's own
    // proxy is set by its owner); a request it cannot reach throws
    // TorProxyUnreachable.
    void setTorProxy(std::optional<TorProxy> proxy) { _torProxy = std::move(proxy); }

    // POST with "Content-Type: application/json" and the body's JSON text;
    // 200 and 201 are success.
    QCoro::Task<protocol::Json> post(QUrl url, protocol::Json body);
    // GET without a body; only 200 is success.
    QCoro::Task<protocol::Json> get(QUrl url);

    // Adds the signature headers for a request of this method to this URL
    // when a signer is set (the WebSocket upgrade uses it too).
    void authorize(QNetworkRequest &request, const QString &method, const QUrl &url,
                   const QByteArray &body) const;

    std::chrono::milliseconds transferTimeout() const { return _transferTimeout; }

private:
    QNetworkAccessManager &_manager;
    std::chrono::milliseconds _transferTimeout;
    std::optional<RequestSigner> _signer;
    // In Tor mode, after an exchange that got no answer: throws
    // TorProxyUnreachable when the proxy itself does not take a connection.
    QCoro::Task<> throwIfProxyUnreachable(const QNetworkReply &reply) const;

    std::optional<QSslConfiguration> _tls;
    std::optional<TorProxy> _torProxy;
};

} // namespace corvane
