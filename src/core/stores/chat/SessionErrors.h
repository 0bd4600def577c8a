#pragma once

#include <QString>

#include <stdexcept>

namespace corvane {

// Why a chat's session could not start. Only noPreKeyBundle lets a message go
// in the legacy envelope (a contact of an older version); every other reason
// fails the send instead of lowering the protection.
enum class SessionStartError {
    noIdentity,         // this side has no identity keys (not set up, or logged out)
    contactUnknown,     // the relay has no identity for the contact
    relayUnreachable,   // the relay could not be asked for the contact's identity
    contactKeyMismatch, // the relay's identity is not the key the chat is pinned to
    noPreKeyBundle,     // the relay answered that the contact has no pre-key bundle
    bundleUnreachable,  // the contact's bundle could not be fetched
    noSigningKey,       // the contact has no signing key to check the bundle with
    signingKeyMismatch, // the signing key does not belong to the contact's key
    badSignature,       // the bundle's signature does not hold
    keyAgreementFailed, // the key agreement gave no usable result
};

// A plain English sentence for the reason, for logs and the command line.
QString describe(SessionStartError reason);

class SessionStartFailed : public std::runtime_error {
public:
    SessionStartFailed(SessionStartError reason, const char *what) : std::runtime_error(what), m_reason(reason) {}
    SessionStartError reason() const { return m_reason; }

private:
    SessionStartError m_reason;
};

// The message and the session state that sealed it could not be stored: it
// does not leave, and the session is as it was.
class NotStored : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace corvane
