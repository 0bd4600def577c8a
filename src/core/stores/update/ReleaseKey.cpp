/*
 * Decodes the release public key from the build's hex macro, requiring exactly the manifest's key
 * size, or gives nothing when the build does not set it.
 */
#include "stores/update/ReleaseKey.h"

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

} // namespace corvane
