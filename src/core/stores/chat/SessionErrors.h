#pragma once

#include <stdexcept>

namespace corvane {

// The relay answered that the contact has no pre-key bundle: a contact of an
// older version, reached only by the legacy envelope. Every other failure to
// start a session fails the send instead of lowering the protection.
class NoPreKeyBundle : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The message and the session state that sealed it could not be stored: it
// does not leave, and the session is as it was.
class NotStored : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace corvane
