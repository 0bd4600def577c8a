#pragma once

#include <QSslConfiguration>
#include <QString>

#include <optional>

namespace corvane {

// The TLS settings of the relay link. Without a pinned certificate the
// relay's certificate is checked against the system's store; with one, that
// certificate is the only one trusted (a relay with a self-signed
// certificate), and the host name must still match it.
// Throws std::runtime_error when the file cannot be read or holds no PEM
// certificate.
QSslConfiguration relayTlsPinnedTo(const QString &certificateFile);

} // namespace corvane
