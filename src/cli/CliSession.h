#pragma once

#include "session/ClientSession.h"

#include <stdexcept>

namespace corvane::cli {

// A failure to report on stderr: exit status 1.
class CliError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The stores of one profile, as the desktop app builds them.
class CliSession : public ClientSession {
public:
    using ClientSession::ClientSession;

    // The stored identity; CliError when the profile has none.
    const AuthState &identity() const;
    // Takes the profile for this process; CliError when another one holds it.
    void lockProfileOrThrow();
};

// Commands that only read the profile and may run beside a writer.
bool isReadOnlyCommand(const QString &command);

} // namespace corvane::cli
