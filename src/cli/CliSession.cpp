#include "CliSession.h"

#include "CliOutput.h"

#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <chrono>

namespace corvane::cli {
namespace {

constexpr std::chrono::seconds kAcknowledgementWait{15};

} // namespace

QCoro::Task<> CliSession::load()
{
    auto loading = ClientSession::load();
    co_await loading;
    // Messages auto-delete took at start leave the file before anything else.
    auto settling = chat.settle();
    co_await settling;
    warnOfDamage();
}

QCoro::Task<> CliSession::loadChatList()
{
    chat.loadOnlyTheChats();
    if (!chat.isFrontLoaded()) {
        co_await qCoro(&chat, &ChatNotifier::frontLoaded);
    }
    warnOfDamage();
}

void CliSession::warnOfDamage()
{
    // What follows may be an empty or partial history: never silently.
    if (const auto &damage = chat.history().damage()) {
        QString line = QStringLiteral("corvane-cli: warning: the chat history could not be read in full");
        if (damage->skippedRecords > 0) {
            line += QStringLiteral("; %1 damaged records were skipped").arg(damage->skippedRecords);
        }
        if (!damage->keptAt.isEmpty()) {
            line += QStringLiteral("; the damaged data was kept at \"%1\"").arg(damage->keptAt);
        }
        printError(line);
    }
}

const AuthState &CliSession::identity() const
{
    if (!hasIdentity()) {
        throw CliError("this profile has no identity: run register or recover first");
    }
    return auth.state();
}

QCoro::Task<> CliSession::finish()
{
    co_await chat.settle();
    // What was received stays with the relay until it is acknowledged: wait
    // a while for acknowledgements the relay has not taken yet.
    const auto deadline = std::chrono::steady_clock::now() + kAcknowledgementWait;
    while (chat.pendingAcknowledgements() > 0 && std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        auto waiting = qCoro(&chat, &ChatNotifier::settled, std::max(left, std::chrono::milliseconds(1)));
        co_await waiting;
    }
    chat.disconnect();
    const bool flushed = prefs.flush();
    // Nothing is reported done that is not on disk.
    if (const auto &failure = chat.writeFailure()) {
        throw CliError(profile.cannotWrite(*failure).toStdString());
    }
    if (!flushed) {
        throw CliError(
            profile.cannotWrite(QStringLiteral("the preferences could not be written")).toStdString());
    }
    if (chat.pendingAcknowledgements() > 0) {
        throw CliError(
            ("the relay at " + relay.toString() +
             " did not take every acknowledgement; it hands the messages out again at the next listen")
                .toStdString());
    }
}

void CliSession::lockProfileOrThrow()
{
    if (!lockProfile()) {
        throw CliError(lockFailure().toStdString());
    }
}

bool isReadOnlyCommand(const QString &command)
{
    return command == QLatin1String("whoami") || command == QLatin1String("invite") ||
           command == QLatin1String("fingerprint");
}

} // namespace corvane::cli
