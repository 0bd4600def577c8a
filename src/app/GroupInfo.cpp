/*
 * Shows one group to QML: its name, its members with admin, verified and self flags, whether the
 * user may send, and the direct contacts that could be added. Every getter reads the session's
 * group and chat state afresh, so the single changed signal, raised on store changes and on a new
 * group id, refreshes them all. Rename, add, remove and leave copy the group id and hand a
 * coroutine to run, which logs a failure instead of letting it escape.
 */
#include "GroupInfo.h"

#include "AppRoot.h"
#include "session/ClientSession.h"
#include "stores/chat/ChatLog.h"
#include "stores/chat/ChatNotifier.h"

#include <QPointer>

namespace corvane {

GroupInfo::GroupInfo(QObject *parent) : GroupInfo(AppRoot::instance().session(), parent) {}

GroupInfo::GroupInfo(ClientSession &session, QObject *parent) : QObject(parent), m_session(session)
{
    // A new state shows in the group's chat (its name, its size), and a
    // member's trust in that member's chat.
    connect(&m_session.chat, &ChatNotifier::chatChanged, this, &GroupInfo::changed);
    // Added chats matter too, since a member's direct chat decides the verified flag.
    connect(&m_session.chat, &ChatNotifier::chatAdded, this, &GroupInfo::changed);
    connect(&m_session.chat, &ChatNotifier::stateReset, this, &GroupInfo::changed);
}

void GroupInfo::setGroupId(const QString &groupId)
{
    // Setting the same id again raises no signal.
    if (groupId != m_groupId) {
        m_groupId = groupId;
        Q_EMIT groupIdChanged();
        Q_EMIT changed();
    }
}

QString GroupInfo::name() const
{
    const protocol::GroupState *state = m_session.chat.groups().group(m_groupId);
    // An unknown group id gives an empty name.
    return state ? QString::fromStdString(state->name) : QString();
}

QVariantList GroupInfo::members() const
{
    QVariantList out;
    const protocol::GroupState *state = m_session.chat.groups().group(m_groupId);
    // With no signed-in user id no member is marked as the user.
    const std::optional<QString> &me = m_session.auth.state().userId;
    if (!state) {
        return out;
    }
    for (const protocol::GroupMember &member : state->members) {
        const QString userId = QString::fromStdString(member.userId);
        const QString key = QString::fromStdString(member.x25519PublicKey);
        const Chat *direct = m_session.chat.state().findChat(userId);
        // Verified only when the member's key in the group equals, ignoring case, the key of the
        // user's direct chat with that member and that chat is trusted as verified; a member
        // without a direct chat is unverified.
        const bool verified = direct && direct->peerPublicKey() &&
                              direct->peerPublicKey()->compare(key, Qt::CaseInsensitive) == 0 &&
                              direct->peerTrustLevel() == TrustLevel::verified;
        out.append(QVariantMap{{QStringLiteral("userId"), userId},
                               {QStringLiteral("name"), QString::fromStdString(member.name)},
                               {QStringLiteral("admin"), state->isAdmin(member.userId)},
                               {QStringLiteral("verified"), verified},
                               {QStringLiteral("isMe"), me && *me == userId}});
    }
    return out;
}

bool GroupInfo::isAdmin() const
{
    const protocol::GroupState *state = m_session.chat.groups().group(m_groupId);
    const std::optional<QString> &me = m_session.auth.state().userId;
    return state && me && state->isAdmin(me->toStdString());
}

bool GroupInfo::isMember() const
{
    // Membership is read as the group store having no reason to refuse sending.
    return !m_session.chat.groups().whyCannotSend(m_groupId);
}

QVariantList GroupInfo::candidates() const
{
    QVariantList out;
    const protocol::GroupState *state = m_session.chat.groups().group(m_groupId);
    for (const Chat &chat : m_session.chat.state().chats) {
        // Offered only are direct chats with a usable key that are not already members; with an
        // unknown group every such chat is a candidate.
        if (chat.type() == ChatType::direct && chat.peerPublicKey() && isUsableContactKey(*chat.peerPublicKey()) &&
            !(state && state->member(chat.id().toStdString()))) {
            out.append(QVariantMap{{QStringLiteral("chatId"), chat.id()}, {QStringLiteral("name"), chat.name()}});
        }
    }
    return out;
}

void GroupInfo::run(std::function<QCoro::Task<>(ChatGroups &)> change)
{
    // A capture-less coroutine lambda keeps the session reference and the moved function as its
    // own parameters, so the work does not depend on this call's locals; exceptions are caught and
    // logged rather than reported to QML.
    [](ClientSession &session, std::function<QCoro::Task<>(ChatGroups &)> work) -> QCoro::Task<> {
        try {
            auto changing = work(session.chat.groups());
            co_await changing;
        } catch (const std::exception &e) {
            chatLog(QStringLiteral("ERROR: group change failed: ") + QString::fromUtf8(e.what()));
        }
    }(m_session, std::move(change));
}

void GroupInfo::rename(const QString &name)
{
    // Copied so that a group id changed while the work runs does not move the change to another
    // group.
    const QString groupId = m_groupId;
    run([groupId, name](ChatGroups &groups) -> QCoro::Task<> {
        auto renaming = groups.rename(groupId, name);
        co_await renaming;
    });
}

void GroupInfo::addMembers(const QStringList &chatIds)
{
    const QString groupId = m_groupId;
    run([groupId, chatIds](ChatGroups &groups) -> QCoro::Task<> {
        QList<protocol::GroupMember> members;
        // Members are read one after another; any failure ends the whole addition before anything
        // is added.
        for (const QString &chatId : chatIds) {
            auto reading = groups.memberFromChat(chatId);
            members.append(co_await reading);
        }
        auto adding = groups.addMembers(groupId, members);
        co_await adding;
    });
}

void GroupInfo::removeMember(const QString &userId)
{
    const QString groupId = m_groupId;
    run([groupId, userId](ChatGroups &groups) -> QCoro::Task<> {
        // Removal takes a list; a single user becomes a one-element list.
        auto removing = groups.removeMembers(groupId, {userId});
        co_await removing;
    });
}

void GroupInfo::leave()
{
    const QString groupId = m_groupId;
    run([groupId](ChatGroups &groups) -> QCoro::Task<> {
        auto leaving = groups.leave(groupId);
        co_await leaving;
    });
}

} // namespace corvane
