#pragma once

#include "storage/StorageKey.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace corvane::dataprotection {

// How a protected value is stored in the secure key store file:
//
//     "cvp1:" + Base64(nonce[24] || XChaCha20-Poly1305 ciphertext || tag[16])
//
// standard Base64 with "=" padding, sealed under the per-user storage key with
// "corvane/secure-storage/" + the entry's name as associated data, so a value
// moved to another entry no longer opens. A value without the marker is an
// entry in the clear, written by an earlier build.
inline constexpr char kMarker[] = "cvp1:";

bool isProtected(const QString &stored);

// The stored text for `plain` under entry `name`.
QString protect(const QByteArray &plain, const QString &name, const StorageKey &key);

// The plain bytes, or nothing when the text is not a protected value, was
// sealed under another key or entry, or was altered.
std::optional<QByteArray> unprotect(const QString &stored, const QString &name, const StorageKey &key);

} // namespace corvane::dataprotection
