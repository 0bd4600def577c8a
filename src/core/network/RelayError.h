#pragma once

#include <QDateTime>
#include <QString>

#include <optional>
#include <stdexcept>

namespace corvane {

// A relay request that failed: no connection, a refused status, a timeout,
// or an answer that is not UTF-8 JSON. A refusal carries its HTTP status and
// the relay's clock (its Date header) when it sent one.
class RelayError : public std::runtime_error {
public:
    explicit RelayError(const QString &message, int status = 0, std::optional<QDateTime> relayTime = std::nullopt)
        : std::runtime_error(message.toStdString()), _status(status), _relayTime(std::move(relayTime))
    {
    }

    // 0 when no answer came.
    int status() const { return _status; }
    std::optional<QDateTime> relayTime() const { return _relayTime; }

private:
    int _status;
    std::optional<QDateTime> _relayTime;
};

// In Tor mode: the proxy could not be reached, so nothing was sent.
class TorProxyUnreachable : public RelayError {
public:
    using RelayError::RelayError;
};

} // namespace corvane
