#pragma once

#include <QString>

#include <stdexcept>

namespace corvane {

// A relay request that failed: no connection, a refused status, a timeout,
// or an answer that is not UTF-8 JSON.
class RelayError : public std::runtime_error {
public:
    explicit RelayError(const QString &message, int status = 0)
        : std::runtime_error(message.toStdString()), _status(status)
    {
    }
    // The refused HTTP status, 0 when the exchange itself failed.
    int status() const { return _status; }

private:
    int _status;
};

} // namespace corvane
