#pragma once

#include <QDateTime>
#include <QString>

#include <chrono>
#include <optional>
#include <stdexcept>

namespace corvane {

// A relay request that failed: no connection, a refused status, a timeout,
// or an answer that is not UTF-8 JSON. A refusal carries its HTTP status, the
// relay's clock (its Date header) and how long it asks the client to wait
// (its Retry-After header) when it sent them.
class RelayError : public std::runtime_error {
public:
    explicit RelayError(const QString &message, int status = 0, std::optional<QDateTime> relayTime = std::nullopt,
                        std::optional<std::chrono::seconds> retryAfter = std::nullopt)
        : std::runtime_error(message.toStdString()), _status(status), _relayTime(std::move(relayTime)),
          _retryAfter(retryAfter)
    {
    }

    // 0 when no answer came.
    int status() const { return _status; }
    std::optional<QDateTime> relayTime() const { return _relayTime; }
    std::optional<std::chrono::seconds> retryAfter() const { return _retryAfter; }
    // The relay refused for now because of its rate limits (429).
    bool isRateLimited() const { return _status == 429; }

private:
    int _status;
    std::optional<QDateTime> _relayTime;
    std::optional<std::chrono::seconds> _retryAfter;
};

// In Tor mode: the proxy could not be reached, so nothing was sent.
class TorProxyUnreachable : public RelayError {
public:
    using RelayError::RelayError;
};

} // namespace corvane
