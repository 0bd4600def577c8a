#pragma once

#include <QString>

#include <stdexcept>

namespace corvane {

// A failed crypto operation: the native library answered "ERROR:…", its result
// had the wrong shape, or the operation needs the library and it is absent.
// The message never carries secret material.
class CryptoError : public std::runtime_error {
public:
    explicit CryptoError(const QString &message)
        : std::runtime_error(message.toStdString()), m_message(message)
    {
    }
    const QString &message() const noexcept { return m_message; }

private:
    QString m_message;
};

// The operation cannot run because the native library is absent
// (its message ends in "requires FFI").
class CryptoUnsupported : public CryptoError {
public:
    using CryptoError::CryptoError;
};

} // namespace corvane
