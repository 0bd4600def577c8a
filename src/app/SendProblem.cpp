/*
 * Maps each reason a session could not start to the catalogue key of its send-failure text.
 * Related reasons share a key.
 */
#include "SendProblem.h"

namespace corvane {

QString sendProblemKey(SessionStartError reason)
{
    switch (reason) {
    case SessionStartError::noIdentity:
        return QStringLiteral("sendFailedNoIdentity");
    case SessionStartError::contactUnknown:
        return QStringLiteral("sendFailedContactUnknown");
    case SessionStartError::contactKeyMismatch:
    case SessionStartError::signingKeyMismatch:
        return QStringLiteral("sendFailedKeyMismatch");
    case SessionStartError::noPreKeyBundle:
    case SessionStartError::bundleUnreachable:
        return QStringLiteral("sendFailedKeysUnreachable");
    case SessionStartError::noSigningKey:
    case SessionStartError::badSignature:
        return QStringLiteral("sendFailedKeysUnverifiable");
    // keyAgreementFailed, and any value that no case names, leave the switch and get the generic
    // sendFailedNoSession key.
    case SessionStartError::keyAgreementFailed:
        break;
    }
    return QStringLiteral("sendFailedNoSession");
}

} // namespace corvane
