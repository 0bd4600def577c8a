#pragma once

#include "stores/chat/ChatOutgoing.h"
#include "stores/chat/groups/GroupBook.h"
#include "stores/chat/groups/GroupFanOut.h"

#include "protocol/GroupState.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>
#include <stdexcept>

namespace corvane {

class ChatAcknowledgements;
class ChatSessions;
class ChatStateHost;
class CryptoFFI;
class RelayClient;
class SecureStorage;

// A group operation that cannot be done, in words for the user.
class GroupRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// End-to-end encrypted groups. A group is a signed state (protocol::
// GroupState) every member holds: a random id, a name, the members with
// their keys, the admins and a version. Every change (create, add, remove,
// rename, promote, leave) is a new state signed by an admin's Ed25519
// identity key and sent to each member inside the pairwise Double Ratchet
// session with that member; a message is sealed once per member the same
// way. The relay sees only pairwise frames.
//
// A state is taken only when it is newer than the one held and signed by a
// current admin (or, for a member leaving, by that member, changing nothing
// but its own place). A message is filed under its group only when its
// sender is a member with the key the state names, or with the key the user
// accepted for that member in their direct chat; anything else is dropped.
// (A frame from a member's user id under another key is held before it is
// read, as in a direct chat, until the user accepts or rejects the key.)
class ChatGroups : public QObject {
    Q_OBJECT

public:
    ChatGroups(const CryptoFFI &crypto, ChatSessions &sessions, RelayClient &relay, ChatStateHost &store,
               ChatAcknowledgements &acks, SecureStorage &secure, QObject *parent = nullptr);

    QCoro::Task<> load() { return m_book.load(); }
    // Completes once every change of the groups so far is written.
    QCoro::Task<> settle() { return m_book.settle(); }
    void clear() { m_book.clear(); }

    const protocol::GroupState *group(const QString &groupId) const { return m_book.group(groupId); }
    // A group of the current kind (it has a signed state here).
    bool isGroup(const QString &chatId) const { return m_book.group(chatId) != nullptr; }
    // Why the user cannot write to the group, or nothing.
    std::optional<QString> whyCannotSend(const QString &groupId) const;
    // Each recipient's status for one of the user's group messages.
    QMap<QString, MessageStatus> memberStatuses(const QString &messageId) const
    {
        return m_book.memberStatuses(messageId);
    }

    // A member of the user's groups as the groups name them (the first group
    // that has this user id), or nothing: whose key their frames must carry.
    std::optional<protocol::GroupMember> member(const QString &userId) const;

    // A direct chat's contact as a member: the chat's key and name, and the
    // signing key the relay names for it, which must belong to that key.
    // Throws GroupRefused.
    QCoro::Task<protocol::GroupMember> memberFromChat(QString chatId);

    struct Outcome {
        QString groupId;
        // Members the change could not be sent to, with the reason.
        QMap<QString, QString> unreached;
    };
    // Each throws GroupRefused when the change cannot be made at all.
    QCoro::Task<Outcome> create(QString name, QList<protocol::GroupMember> members, QString ownName);
    QCoro::Task<Outcome> addMembers(QString groupId, QList<protocol::GroupMember> members);
    QCoro::Task<Outcome> removeMembers(QString groupId, QStringList userIds);
    QCoro::Task<Outcome> rename(QString groupId, QString name);
    QCoro::Task<Outcome> promote(QString groupId, QString userId);
    QCoro::Task<Outcome> leave(QString groupId);

    // Adds the message as "sending" and seals it for every other member.
    QCoro::Task<SendResult> send(QString groupId, QString text);
    void sendTyping(const QString &groupId, bool isTyping);

    // A group payload that came through the pairwise session with
    // `senderKey`, in the frame `frameId`; acknowledged once its effect is
    // stored (or at once when it is dropped).
    QCoro::Task<> receive(QString frameId, QString senderKey, QDateTime time, protocol::GroupPayload payload);
    // A frame with this id from this sender was already taken in by a group
    // (a message filed, an update or typing notice read).
    bool alreadyReceived(const QString &senderKey, const QString &frameId) const;
    // A receipt for one of the user's group messages (or a group update):
    // true when it was one and is taken care of here.
    bool receipt(const QString &messageId, const QString &kind, const std::optional<QString> &from);

private:
    QCoro::Task<Outcome> publish(protocol::GroupState next, const protocol::GroupState *previous);
    // Shows the group in the chat list (added, or its name and size changed).
    void showGroup(const protocol::GroupState &state);
    // Checks an update against the state held; the reason it is refused, or nothing.
    std::optional<QString> refusal(const protocol::GroupUpdate &update, const QString &senderKey) const;
    void receiveUpdate(const QString &frameId, const QString &senderKey, const protocol::GroupPayload &payload);
    void receiveMessage(const QString &frameId, const QString &senderKey, const QDateTime &time,
                        const protocol::GroupPayload &payload);
    void receiveTyping(const QString &senderKey, const QDateTime &time, const protocol::GroupPayload &payload);
    // The state of a group the user may change as an admin; throws GroupRefused.
    const protocol::GroupState &adminState(const QString &groupId) const;
    void acknowledge(const QString &frameId, const QString &senderKey);
    // The member's key as the state names it, or as the user accepted it in
    // the member's direct chat.
    bool isMembersKey(const protocol::GroupMember &member, const QString &senderKey) const;

    const CryptoFFI &m_crypto;
    ChatSessions &m_sessions;
    ChatStateHost &m_store;
    ChatAcknowledgements &m_acks;
    RelayClient &m_relay;
    GroupBook m_book;
    GroupFanOut m_fanOut;
};

} // namespace corvane
