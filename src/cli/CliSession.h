#pragma once

#include "session/ClientSession.h"

#include <qcoro/qcorotask.h>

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

    // Completes once the identity and the chats have been read; warns on
    // stderr when the history could not be read in full.
    QCoro::Task<> load();
    // For commands that only read chats: completes once the chat rows have
    // been read, and reads no more, not even the newest messages
    // (ChatNotifier::loadWholeConversation() reads one conversation). Called
    // first thing, before the event loop turns. Warns like load().
    QCoro::Task<> loadChatList();
    // The stored identity; CliError when the profile has none.
    const AuthState &identity() const;
    // Waits until everything asked for is on disk and posted (and, for a
    // while, until the relay has taken every acknowledgement), then closes
    // the connection. CliError when acknowledgements are left over.
    QCoro::Task<> finish();
    // Takes the profile for this process; CliError when another one holds it.
    void lockProfileOrThrow();

private:
    // Warns on stderr when the history could not be read in full.
    void warnOfDamage();
};

// Commands that only read the profile and may run beside a writer.
bool isReadOnlyCommand(const QString &command);

} // namespace corvane::cli
