/*
 * Turns build-time macros into values: the release public key, decoded from hex and required to
 * have the manifest's key size, and the version text, where the release version wins over the
 * project's.
 */
#include "stores/update/BuildSettings.h"

#include "protocol/ReleaseManifest.h"

namespace corvane {

std::optional<protocol::Bytes> builtInReleaseKey()
{
#ifdef CORVANE_UPDATE_PUBLIC_KEY
    return protocol::decodeHexExact(CORVANE_UPDATE_PUBLIC_KEY, protocol::ReleaseManifest::kPublicKeySize);
#else
    return std::nullopt;
#endif
}

QString appVersion()
{
#ifdef CORVANE_RELEASE_VERSION
    return QStringLiteral(CORVANE_RELEASE_VERSION);
#else
    return QStringLiteral(CORVANE_VERSION);
#endif
}

} // namespace corvane
