#pragma once

#include "storage/StorageKey.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace corvane::history {

// A text sealed for a history row:
//
//     0x01 || nonce[24] || XChaCha20-Poly1305 ciphertext || tag[16]
//
// under the profile's storage key, with `context` (the row it belongs to) as
// associated data, so a sealed text copied into another row no longer opens.
QByteArray sealText(const QString &text, const QByteArray &context, const StorageKey &key);

// The text, or nothing when the bytes are not a sealed text, were sealed under
// another key or for another row, were altered, or are not UTF-8.
std::optional<QString> openText(const QByteArray &sealed, const QByteArray &context, const StorageKey &key);

} // namespace corvane::history
