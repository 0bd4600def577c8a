/*
 * Turns each SessionStartError into a fixed plain English sentence, so a SessionStartFailed can be
 * reported by its reason() rather than by its what() text.
 */
#include "stores/chat/SessionErrors.h"

namespace corvane {

QString describe(SessionStartError reason)
{
    // Every enumerator has its own case and there is no default, so compilers that warn on
    // unhandled enum values will flag a reason added to the enum but left out here.
    switch (reason) {
    case SessionStartError::noIdentity:
        return QStringLiteral("this profile has no identity keys");
    case SessionStartError::contactUnknown:
        return QStringLiteral("the relay does not know the contact");
    case SessionStartError::relayUnreachable:
        return QStringLiteral("the relay could not be asked for the contact's identity");
    case SessionStartError::contactKeyMismatch:
        return QStringLiteral("the relay names another key for the contact than the chat's");
    case SessionStartError::noPreKeyBundle:
        return QStringLiteral("the contact has no pre-key bundle");
    case SessionStartError::bundleUnreachable:
        return QStringLiteral("the contact's pre-key bundle could not be fetched");
    case SessionStartError::noSigningKey:
        return QStringLiteral("the contact has no signing key to check the pre-key bundle with");
    case SessionStartError::signingKeyMismatch:
        return QStringLiteral("the contact's signing key does not belong to the contact's key");
    case SessionStartError::badSignature:
        return QStringLiteral("the signature of the contact's pre-key bundle does not hold");
    case SessionStartError::keyAgreementFailed:
        return QStringLiteral("the key agreement with the contact failed");
    }
    // Reached only for a value outside the named enumerators, such as one cast from an integer, so
    // every value still gets a sentence.
    return QStringLiteral("the session could not start");
}

} // namespace corvane
