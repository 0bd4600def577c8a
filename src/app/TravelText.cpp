/*
 * Picks the catalogue key that describes how a message travelled.
 */
#include "TravelText.h"

namespace corvane {

QString travelKey(MessageSealing sealing, ChatProtection chatProtection)
{
    // A known sealing wins. Unknown sealing falls through to the chat's protection, and when both
    // are unknown the general "e2eProtected" key is returned.
    switch (sealing) {
    case MessageSealing::preKey:
        return QStringLiteral("travelPreKey");
    case MessageSealing::ratchet:
        return QStringLiteral("travelRatchet");
    // Legacy sealing and a legacy chat share one key.
    case MessageSealing::legacy:
        return QStringLiteral("protectionLegacy");
    case MessageSealing::groupFanOut:
        return QStringLiteral("travelGroupFanOut");
    case MessageSealing::unknown:
        break;
    }
    switch (chatProtection) {
    case ChatProtection::doubleRatchet:
        return QStringLiteral("protectionDoubleRatchet");
    case ChatProtection::legacy:
        return QStringLiteral("protectionLegacy");
    case ChatProtection::unencrypted:
        return QStringLiteral("protectionNone");
    case ChatProtection::unknown:
        break;
    }
    return QStringLiteral("e2eProtected");
}

} // namespace corvane
