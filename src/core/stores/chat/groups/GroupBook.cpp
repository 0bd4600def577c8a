/*
 * Holds the user's group states, the status each recipient has for the user's own group messages,
 * and the ids of updates and typing notices, and stores all three as one JSON text under a single
 * secure-storage entry. load replaces what is in memory with that entry. save and saveLater
 * rewrite the whole entry from serialized, and settle waits behind them by queueing a read.
 * Receipts and control ids are bounded lists whose oldest ids drop out first, and statusRank gives
 * the order in which a recipient's status may only advance.
 */
#include "stores/chat/groups/GroupBook.h"

#include "stores/chat/ChatLog.h"
#include "stores/chat/ErrorText.h"

#include "storage/SecureStorage.h"

#include <algorithm>

namespace corvane {
namespace {

const QString kEntry = QStringLiteral("cv_groups_1");
// Receipts are kept for the newest messages and control ids; older ones go.
constexpr qsizetype kMostTracked = 5000;
// Past 2000 control ids, noteControlId drops the oldest ones, so isControlId no longer recognises
// a receipt for such an old id.
constexpr qsizetype kMostControlIds = 2000;

// Both helpers go through QString's UTF-8 conversions (toStdString, fromStdString), the form the
// JSON text is read and written in.
std::string utf8(const QString &text)
{
    return text.toStdString();
}

QString qstr(const std::string &text)
{
    return QString::fromStdString(text);
}

} // namespace

// Pending and sending share a rank, so noteReceipt never moves one to the other, and leastStatus
// returns whichever of them comes first in key order. A value outside the switch falls to 0, the
// rank of failed.
int statusRank(MessageStatus status)
{
    switch (status) {
    case MessageStatus::failed:
        return 0;
    case MessageStatus::pending:
    case MessageStatus::sending:
        return 1;
    case MessageStatus::sent:
        return 2;
    case MessageStatus::queued:
        return 3;
    case MessageStatus::delivered:
        return 4;
    case MessageStatus::read:
        return 5;
    }
    return 0;
}

// The book is emptied only after the read completes, so whatever is in memory before it finishes
// is replaced. With no stored entry the book stays empty. A throw stops the reading where it
// happens: groups and receipts inserted before it stay, and later ones are left out.
QCoro::Task<> GroupBook::load()
{
    auto reading = m_secure.read(kEntry);
    const std::optional<QString> stored = co_await reading;
    m_groups.clear();
    m_tracked.clear();
    m_trackedOrder.clear();
    m_controlIds.clear();
    m_controlOrder.clear();
    if (!stored) {
        co_return;
    }
    try {
        const protocol::Json json = protocol::Json::parse(utf8(*stored));
        for (const protocol::Json &group : json.at("groups")) {
            const protocol::GroupState state = protocol::GroupState::fromJson(group);
            m_groups.insert(qstr(state.groupId), state);
        }
        for (const protocol::Json &entry : json.at("receipts")) {
            Tracked tracked;
            tracked.groupId = qstr(entry.at("group_id").get<std::string>());
            // Each member's status is stored by its name and mapped back through
            // messageStatusFromName.
            for (const auto &[member, status] : entry.at("members").items()) {
                tracked.members.insert(qstr(member), messageStatusFromName(qstr(status.get<std::string>())));
            }
            const QString id = qstr(entry.at("id").get<std::string>());
            m_tracked.insert(id, tracked);
            // Receipts are appended in their stored order, which serialized wrote oldest first, so
            // the eviction order survives a restart.
            m_trackedOrder.append(id);
        }
        for (const protocol::Json &id : json.at("control_ids")) {
            // Going through noteControlId drops repeated ids and keeps the cap of 2000.
            noteControlId(qstr(id.get<std::string>()));
        }
        chatLog(QStringLiteral("Loaded ") + QString::number(m_groups.size()) + QStringLiteral(" groups"));
    } catch (const std::exception &e) {
        chatLog(QStringLiteral("WARNING: the stored groups could not be read: ") + errorText(e));
    }
}

QString GroupBook::serialized() const
{
    protocol::Json json = protocol::Json::object();
    protocol::Json groups = protocol::Json::array();
    for (const protocol::GroupState &state : m_groups) {
        groups.push_back(state.toJson());
    }
    json["groups"] = std::move(groups);
    protocol::Json receipts = protocol::Json::array();
    // Written in tracking order rather than hash order, so load can rebuild m_trackedOrder.
    for (const QString &id : m_trackedOrder) {
        const Tracked &tracked = m_tracked[id];
        protocol::Json members = protocol::Json::object();
        for (auto it = tracked.members.cbegin(); it != tracked.members.cend(); ++it) {
            members[utf8(it.key())] = utf8(enumName(it.value()));
        }
        protocol::Json entry = protocol::Json::object();
        entry["id"] = utf8(id);
        entry["group_id"] = utf8(tracked.groupId);
        entry["members"] = std::move(members);
        receipts.push_back(std::move(entry));
    }
    json["receipts"] = std::move(receipts);
    protocol::Json control = protocol::Json::array();
    for (const QString &id : m_controlOrder) {
        control.push_back(utf8(id));
    }
    json["control_ids"] = std::move(control);
    return qstr(json.dump());
}

QCoro::Task<> GroupBook::save()
{
    auto writing = m_secure.write(kEntry, serialized());
    co_await writing;
}

void GroupBook::saveLater()
{
    // The returned write is not awaited; a caller that needs it on disk awaits settle, whose read
    // queues behind it.
    m_secure.write(kEntry, serialized());
}

QCoro::Task<> GroupBook::settle()
{
    // The store runs its operations in the order they were asked.
    auto reading = m_secure.read(kEntry);
    co_await reading;
}

void GroupBook::clear()
{
    m_groups.clear();
    m_tracked.clear();
    m_trackedOrder.clear();
    m_controlIds.clear();
    m_controlOrder.clear();
}

const protocol::GroupState *GroupBook::group(const QString &groupId) const
{
    const auto it = m_groups.constFind(groupId);
    return it == m_groups.cend() ? nullptr : &*it;
}

void GroupBook::put(const protocol::GroupState &state)
{
    m_groups.insert(qstr(state.groupId), state);
}

void GroupBook::remove(const QString &groupId)
{
    m_groups.remove(groupId);
}

void GroupBook::trackMessage(const QString &groupId, const QString &messageId,
                             const QMap<QString, MessageStatus> &members)
{
    // A message tracked again keeps its place in the order but takes the new recipients. Example:
    // with 5000 ids tracked, a new one makes 5001, and the first id in m_trackedOrder is removed
    // from both containers.
    if (!m_tracked.contains(messageId)) {
        m_trackedOrder.append(messageId);
    }
    m_tracked.insert(messageId, Tracked{groupId, members});
    while (m_trackedOrder.size() > kMostTracked) {
        m_tracked.remove(m_trackedOrder.takeFirst());
    }
}

std::optional<QString> GroupBook::groupOfMessage(const QString &messageId) const
{
    const auto it = m_tracked.constFind(messageId);
    return it == m_tracked.cend() ? std::nullopt : std::optional<QString>(it->groupId);
}

// Returns true for a known recipient even when the status does not move. Example: delivered (rank
// 4) followed by sent (rank 2) stays delivered, while failed (0) followed by sent (2) becomes
// sent.
bool GroupBook::noteReceipt(const QString &messageId, const QString &memberUserId, MessageStatus status)
{
    const auto tracked = m_tracked.find(messageId);
    if (tracked == m_tracked.end()) {
        return false;
    }
    const auto member = tracked->members.find(memberUserId);
    if (member == tracked->members.end()) {
        return false;
    }
    if (statusRank(status) > statusRank(*member)) {
        *member = status;
    }
    return true;
}

// Unlike noteReceipt, this may move a status back, for example from sending to failed. Ids that
// are not tracked, and users who are not among the recipients, are ignored.
void GroupBook::setStatus(const QString &messageId, const QString &memberUserId, MessageStatus status)
{
    const auto tracked = m_tracked.find(messageId);
    if (tracked != m_tracked.end() && tracked->members.contains(memberUserId)) {
        tracked->members.insert(memberUserId, status);
    }
}

QMap<QString, MessageStatus> GroupBook::memberStatuses(const QString &messageId) const
{
    // An untracked id gives an empty map.
    return m_tracked.value(messageId).members;
}

// Example: recipients at read, sent and delivered give sent. An untracked id, or one with no
// recipients, gives nothing.
std::optional<MessageStatus> GroupBook::leastStatus(const QString &messageId) const
{
    const auto tracked = m_tracked.constFind(messageId);
    if (tracked == m_tracked.cend() || tracked->members.isEmpty()) {
        return std::nullopt;
    }
    const auto &members = tracked->members;
    return *std::min_element(members.cbegin(), members.cend(), [](MessageStatus a, MessageStatus b) {
        return statusRank(a) < statusRank(b);
    });
}

// An id already noted keeps its original place, so noting it again does not keep it any longer.
void GroupBook::noteControlId(const QString &id)
{
    if (m_controlIds.contains(id)) {
        return;
    }
    m_controlIds.insert(id);
    m_controlOrder.append(id);
    while (m_controlOrder.size() > kMostControlIds) {
        m_controlIds.remove(m_controlOrder.takeFirst());
    }
}

} // namespace corvane
