/*
 * Carries out the group command: it checks the argument shape, loads the profile, confirms that
 * the named chats, group and members exist, then goes online and asks ChatGroups to create, add,
 * remove, rename or leave. Every check that needs no network runs before goOnline, so a wrong id
 * fails with exit 2 without contacting the relay. Both the unreachable-relay path and the refusal
 * path call finish before throwing. A created group's id is printed on stdout, and members that
 * could not be told are listed on stderr with status 1.
 */
#include "CliGroups.h"

#include "CliArguments.h"
#include "CliOutput.h"
#include "CliSession.h"

#include "stores/chat/UserId.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace corvane::cli {
namespace {

using Json = nlohmann::ordered_json;

// What the group command is told to do, checked before anything is loaded.
void checkForm(const QStringList &args)
{
    // value(0) gives an empty string for an empty list, so no action matches and the form fails. n
    // counts the action too: "create Team c1" has n == 3 and passes, while "leave g1 extra" has n
    // == 3 and is refused.
    const QString action = args.value(0);
    const qsizetype n = args.size();
    const bool ok = (action == QLatin1String("create") && n >= 3) ||
                    ((action == QLatin1String("add") || action == QLatin1String("remove")) && n >= 3) ||
                    (action == QLatin1String("rename") && n == 3) ||
                    ((action == QLatin1String("leave") || action == QLatin1String("members")) && n == 2);
    if (!ok) {
        throw UsageError("group takes: create NAME CHAT_ID..., add GROUP_ID CHAT_ID..., remove GROUP_ID CHAT_ID..., "
                         "rename GROUP_ID NAME, leave GROUP_ID or members GROUP_ID");
    }
}

// Each CHAT_ID must name a direct chat with a usable contact key.
void requireKeyedChats(CliSession &s, const QStringList &chatIds)
{
    // Stops at the first bad id. This runs after load but before going online, so a bad id costs
    // no connection.
    for (const QString &chatId : chatIds) {
        const Chat *chat = s.chat.state().findChat(chatId);
        if (!chat || chat->type() != ChatType::direct || !chat->peerPublicKey() ||
            !isUsableContactKey(*chat->peerPublicKey())) {
            throw UsageError((chatId + " is not a direct chat with a contact key; add the contact's invite first")
                                 .toStdString());
        }
    }
}

// A missing group is a UsageError (exit 2), not a CliError.
const protocol::GroupState &requireGroup(CliSession &s, const QString &groupId)
{
    const protocol::GroupState *state = s.chat.groups().group(groupId);
    if (!state) {
        throw UsageError((groupId + " is not a group").toStdString());
    }
    return *state;
}

// Reads one member per chat id in turn, so the members keep the argument order; an id given twice
// is read twice.
QCoro::Task<QList<protocol::GroupMember>> membersOf(CliSession &s, QStringList chatIds)
{
    QList<protocol::GroupMember> members;
    for (const QString &chatId : chatIds) {
        auto reading = s.chat.groups().memberFromChat(chatId);
        members.append(co_await reading);
    }
    co_return members;
}

// Every member that could not be told of the change, on stderr; status 1.
int reportUnreached(const ChatGroups::Outcome &outcome)
{
    // An empty map means everyone was reached: status 0 and nothing is printed.
    if (outcome.unreached.isEmpty()) {
        return 0;
    }
    QStringList reasons;
    for (auto it = outcome.unreached.cbegin(); it != outcome.unreached.cend(); ++it) {
        // Each entry reads "ID: REASON", and the entries are joined by "; " inside the
        // parentheses.
        reasons << it.key() + QStringLiteral(": ") + it.value();
    }
    printError(QStringLiteral("corvane-cli: error: not every member could be told of the change (") +
               reasons.join(QStringLiteral("; ")) + QStringLiteral(")"));
    return 1;
}

QCoro::Task<int> membersCommand(CliSession &s, QString groupId)
{
    // Listing only reads the store, so it needs no identity, no relay and no finish.
    co_await s.load();
    const protocol::GroupState &state = requireGroup(s, groupId);
    for (const protocol::GroupMember &member : state.members) {
        // One compact JSON object per member, each on its own line.
        Json out = Json::object();
        out["user_id"] = member.userId;
        out["name"] = member.name;
        out["admin"] = state.isAdmin(member.userId);
        printJson(out);
    }
    co_return 0;
}

} // namespace

QCoro::Task<int> groupCommand(CliSession &s, QStringList args)
{
    // The form is checked before the profile is loaded, so a wrong form reads nothing.
    checkForm(args);
    const QString action = args[0];
    if (action == QLatin1String("members")) {
        auto listing = membersCommand(s, args[1]);
        co_return co_await listing;
    }
    co_await s.load();
    // Throws CliError when the profile has no identity. This runs for every changing action,
    // though only create uses the display name.
    const AuthState &me = s.identity();
    // The arguments after the group id or name: chat ids for create and add, user ids for remove,
    // the new name for rename, and nothing for leave.
    const QStringList rest = args.mid(2);
    if (action == QLatin1String("create") || action == QLatin1String("add")) {
        requireKeyedChats(s, rest);
    }
    // For every action but create, args[1] is a group id and is checked here; for create it is the
    // new group's name.
    if (action != QLatin1String("create")) {
        const protocol::GroupState &state = requireGroup(s, args[1]);
        if (action == QLatin1String("remove")) {
            for (const QString &userId : rest) {
                if (!state.member(userId.toStdString())) {
                    throw UsageError((userId + " is not a member of the group").toStdString());
                }
            }
        }
    }
    co_await s.goOnline();
    // The session is still finished before the error is raised, so the connection closes and
    // pending writes settle first.
    if (!s.chat.relay().isConnected()) {
        co_await s.finish();
        throw CliError(("cannot reach the relay at " + s.relay.toString()).toStdString());
    }
    ChatGroups &groups = s.chat.groups();
    ChatGroups::Outcome outcome;
    std::optional<std::string> refused;
    // A refusal is stored and raised only after finish, because C++ allows no co_await inside a
    // catch handler.
    try {
        if (action == QLatin1String("create")) {
            auto reading = membersOf(s, rest);
            const QList<protocol::GroupMember> members = co_await reading;
            // The creator's display name, or an empty name when none is stored.
            auto creating = groups.create(args[1], members, me.displayName.value_or(QString()));
            outcome = co_await creating;
        } else if (action == QLatin1String("add")) {
            auto reading = membersOf(s, rest);
            const QList<protocol::GroupMember> members = co_await reading;
            auto adding = groups.addMembers(args[1], members);
            outcome = co_await adding;
        } else if (action == QLatin1String("remove")) {
            auto removing = groups.removeMembers(args[1], rest);
            outcome = co_await removing;
        } else if (action == QLatin1String("rename")) {
            auto renaming = groups.rename(args[1], args[2]);
            outcome = co_await renaming;
        } else {
            auto leaving = groups.leave(args[1]);
            outcome = co_await leaving;
        }
    } catch (const GroupRefused &e) {
        refused = e.what();
    }
    co_await s.finish();
    if (refused) {
        throw CliError(*refused);
    }
    // Only create prints here, and the id goes out before the unreached report, so it reaches
    // stdout even when the status is 1.
    if (action == QLatin1String("create")) {
        printLine(outcome.groupId);
    }
    co_return reportUnreached(outcome);
}

} // namespace corvane::cli
