#include "CliSession.h"

namespace corvane::cli {

const AuthState &CliSession::identity() const
{
    if (!hasIdentity()) {
        throw CliError("this profile has no identity: run register or recover first");
    }
    return auth.state();
}

void CliSession::lockProfileOrThrow()
{
    if (!lockProfile()) {
        throw CliError(ProfileLock::inUseMessage().toStdString());
    }
}

bool isReadOnlyCommand(const QString &command)
{
    return command == QLatin1String("whoami") || command == QLatin1String("invite") ||
           command == QLatin1String("fingerprint");
}

} // namespace corvane::cli
