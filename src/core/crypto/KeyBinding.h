#pragma once

#include <QString>

namespace corvane {

// True when the Ed25519 public key (hex) converts to exactly this X25519
// public key (hex): the signing key belongs to the agreement key, as it does
// for every identity made from a recovery seed. False for malformed keys.
bool signingKeyBelongsTo(const QString &ed25519PublicHex, const QString &x25519PublicHex);

} // namespace corvane
