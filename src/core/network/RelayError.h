#pragma once

#include <QString>

#include <stdexcept>

namespace corvane {

// A relay request that failed: no connection, a refused status, a timeout,
// or an answer that is not UTF-8 JSON.
class RelayError : public std::runtime_error {
public:
    explicit RelayError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

} // namespace corvane
