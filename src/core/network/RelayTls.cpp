/*
 * Builds TLS settings that trust only the certificates read from one PEM file. Those certificates
 * replace the default CA list and peer verification is required. A file that cannot be read, or
 * that holds no usable PEM certificate, throws std::runtime_error naming the file.
 */
#include "network/RelayTls.h"

#include <QFile>
#include <QSslCertificate>

#include <stdexcept>

namespace corvane {

QSslConfiguration relayTlsPinnedTo(const QString &certificateFile)
{
    QFile file(certificateFile);
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error(("cannot read the relay certificate " + certificateFile + ": " + file.errorString())
                                     .toStdString());
    }
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    // A file with no PEM block parses to an empty list; a null first entry is rejected too.
    if (certificates.isEmpty() || certificates.first().isNull()) {
        throw std::runtime_error(
            ("the relay certificate " + certificateFile + " holds no PEM certificate").toStdString());
    }
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(certificates);
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return tls;
}

} // namespace corvane
