#pragma once

#include <QList>
#include <QString>

#include <functional>

namespace corvane {

// One of the user's own one-time pre-keys: the public half (as the relay hands
// it out) and its secret.
struct OneTimePreKey {
    QString publicKey;
    QString secretKey;
};

// The secure-store text of the unused one-time pre-keys, oldest first: a JSON
// array of {"public_key", "secret_key"} objects. Earlier versions stored a
// plain array of secrets; such an entry reads with each public key worked out
// by `publicOf`.
QList<OneTimePreKey> decodeOneTimePreKeys(const QString &stored,
                                          const std::function<QString(const QString &secret)> &publicOf);
QString encodeOneTimePreKeys(const QList<OneTimePreKey> &keys);

} // namespace corvane
