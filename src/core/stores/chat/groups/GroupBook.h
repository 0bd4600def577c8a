#pragma once

#include "models/RecordEnums.h"
#include "protocol/GroupState.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace corvane {

class SecureStorage;

// The groups this user belongs to (or belonged to): each one's signed state
// as last applied, and each member's receipt for the user's own group
// messages. Kept sealed in the secure key store ("cv_groups_1"): the member
// list is nobody's business but the members'.
class GroupBook {
public:
    explicit GroupBook(SecureStorage &secure) : m_secure(secure) {}

    // Reads what is stored; a damaged entry is logged and left out.
    QCoro::Task<> load();
    // Writes the whole book; completes once it is written (the store's
    // writes run in order, so this also waits for every earlier one).
    QCoro::Task<> save();
    // Starts a save without waiting for it.
    void saveLater();
    // Completes once every save started so far is written.
    QCoro::Task<> settle();
    void clear();

    const protocol::GroupState *group(const QString &groupId) const;
    QList<QString> groupIds() const { return m_groups.keys(); }
    void put(const protocol::GroupState &state);
    void remove(const QString &groupId);

    // --- the members' receipts for the user's own messages ---
    // A message went out to these members (their user ids) with this status.
    void trackMessage(const QString &groupId, const QString &messageId, const QMap<QString, MessageStatus> &members);
    // The group a tracked message belongs to.
    std::optional<QString> groupOfMessage(const QString &messageId) const;
    // A member's receipt: the member's status moves on (never back). False
    // when the message is not tracked or the member is not among its
    // recipients.
    bool noteReceipt(const QString &messageId, const QString &memberUserId, MessageStatus status);
    // Sets a recipient's status as it is (a post's result).
    void setStatus(const QString &messageId, const QString &memberUserId, MessageStatus status);
    // Each recipient's status.
    QMap<QString, MessageStatus> memberStatuses(const QString &messageId) const;
    // The least advanced status among the recipients.
    std::optional<MessageStatus> leastStatus(const QString &messageId) const;

    // --- updates and typing notices: their receipts mean nothing to show ---
    void noteControlId(const QString &id);
    bool isControlId(const QString &id) const { return m_controlIds.contains(id); }

private:
    struct Tracked {
        QString groupId;
        QMap<QString, MessageStatus> members;
    };
    QString serialized() const;

    SecureStorage &m_secure;
    QHash<QString, protocol::GroupState> m_groups;
    QHash<QString, Tracked> m_tracked;
    // In the order they were tracked, so the oldest go first.
    QList<QString> m_trackedOrder;
    QSet<QString> m_controlIds;
    QList<QString> m_controlOrder;
};

// How far a status has come: failed < pending, sending < sent < queued < delivered < read.
int statusRank(MessageStatus status);

} // namespace corvane
