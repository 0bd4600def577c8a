/*
 * Keeps this profile's groups: it creates and changes signed group states, sends group messages
 * and typing notices to the members through m_fanOut, and checks and applies the updates,
 * messages, typing notices and receipts that arrive. Every change goes through publish, which
 * signs the next state with this identity's signing key, sets its version, stores it in the book
 * and the chat list, and awaits the save before posting it. An incoming update is applied only
 * when refusal finds no reason against it. Incoming frames are acknowledged to the relay only
 * after the related saves. Updates and typing notices are remembered by id, so a repeat is
 * recognised.
 */
#include "stores/chat/groups/ChatGroups.h"

#include "stores/chat/ChatAcknowledgements.h"
#include "stores/chat/ChatLog.h"
#include "stores/chat/ChatSessions.h"
#include "stores/chat/ChatStateHost.h"
#include "stores/chat/EncryptedPreview.h"
#include "stores/chat/ErrorText.h"
#include "stores/chat/UserId.h"

#include "crypto/CryptoFFI.h"
#include "crypto/KeyBinding.h"
#include "logging/Log.h"
#include "network/RelayClient.h"
#include "protocol/ProtocolError.h"
#include "protocol/SendBatch.h"

#include <QPointer>

#include <algorithm>

namespace corvane {
namespace {

// A typing notice older than this when it arrives is over already.
constexpr qint64 kStaleTypingMs = 15000;

std::string utf8(const QString &text)
{
    return text.toStdString();
}

QString qstr(const std::string &text)
{
    return QString::fromStdString(text);
}

// Letter case is ignored, so a key that differs only in case matches; memberFromChat stores keys
// lowercased.
bool sameKey(const QString &a, const std::string &b)
{
    return a.compare(qstr(b), Qt::CaseInsensitive) == 0;
}

// The state without one member (and without it among the admins); a group
// left without an admin gets its first remaining member as admin.
protocol::GroupState without(const protocol::GroupState &state, const std::string &userId)
{
    protocol::GroupState next = state;
    std::erase_if(next.members, [&](const protocol::GroupMember &m) { return m.userId == userId; });
    std::erase(next.admins, userId);
    // Example: members A, B, C with admins [A]; removing A leaves no admin, so B, the first
    // remaining member, becomes admin. A state with no members left has no admin.
    if (next.admins.empty() && !next.members.empty()) {
        next.admins.push_back(next.members.front().userId);
    }
    return next;
}

// Versions are zeroed and the JSON compared, so order of members and admins counts; a state built
// by without keeps the remaining order, so refusal can use this to recognise an update that only
// removes its signer.
bool sameContent(const protocol::GroupState &a, const protocol::GroupState &b)
{
    protocol::GroupState left = a;
    protocol::GroupState right = b;
    left.version = right.version = 0;
    return left.toJson() == right.toJson();
}

QString newGroupId()
{
    // The same 128 bits from the system's secure source as a message id.
    return newMessageId();
}

} // namespace

ChatGroups::ChatGroups(const CryptoFFI &crypto, ChatSessions &sessions, RelayClient &relay, ChatStateHost &store,
                       ChatAcknowledgements &acks, SecureStorage &secure, QObject *parent)
    : QObject(parent), m_crypto(crypto), m_sessions(sessions), m_store(store), m_acks(acks), m_relay(relay),
      m_book(secure), m_fanOut(sessions, relay, store)
{
}

// Gives the reason as text rather than throwing, so send can put it in its SendResult and
// sendTyping can simply return; nothing means the group is known and this identity is in its
// state.
std::optional<QString> ChatGroups::whyCannotSend(const QString &groupId) const
{
    const protocol::GroupState *state = m_book.group(groupId);
    if (!state) {
        return QStringLiteral("no group with id ") + groupId;
    }
    const std::optional<LocalIdentity> &me = m_sessions.identity();
    if (!me || !state->member(utf8(me->userId))) {
        return QStringLiteral("you are no longer a member of this group");
    }
    return std::nullopt;
}

// A member is built from a direct chat only when the relay confirms the chat's pinned key and
// names a signing key that signingKeyBelongsTo ties to it; every other case throws GroupRefused,
// so no unconfirmed signing key enters a group state.
QCoro::Task<protocol::GroupMember> ChatGroups::memberFromChat(QString chatId)
{
    const Chat *chat = m_store.state().findChat(chatId);
    if (!chat || chat->type() != ChatType::direct || !chat->peerPublicKey() ||
        !isUsableContactKey(*chat->peerPublicKey())) {
        throw GroupRefused(utf8(chatId + QStringLiteral(" is not a direct chat with a contact key")));
    }
    // Lowered once, so the stored key, its user id and the member entry all use the same letter
    // case.
    const QString key = chat->peerPublicKey()->toLower();
    const QString name = chat->name();
    // The relay is asked by user id, only the key's first 8 characters, so the answer's key must
    // then match the whole key, not just that prefix.
    auto fetching = m_relay.fetchIdentity(userIdOf(key));
    const std::optional<protocol::IdentityAnswer> identity = co_await fetching;
    if (!identity || !sameKey(key, identity->x25519PublicKey) || !identity->ed25519PublicKey) {
        throw GroupRefused(utf8(QStringLiteral("the relay does not confirm the signing key of ") + chatId));
    }
    const QString signing = qstr(*identity->ed25519PublicKey).toLower();
    if (!signingKeyBelongsTo(signing, key)) {
        throw GroupRefused(utf8(QStringLiteral("the signing key the relay names for ") + chatId +
                                QStringLiteral(" does not belong to its key")));
    }
    co_return protocol::GroupMember{utf8(userIdOf(key)), utf8(key), utf8(signing), utf8(name)};
}

// Throws GroupRefused for an unknown group, then for a non-member, then for a non-admin. The
// result refers into the book, and every caller copies it before anything in the book changes.
const protocol::GroupState &ChatGroups::adminState(const QString &groupId) const
{
    const protocol::GroupState *state = m_book.group(groupId);
    if (!state) {
        throw GroupRefused(utf8(QStringLiteral("no group with id ") + groupId));
    }
    const std::optional<LocalIdentity> &me = m_sessions.identity();
    if (!me || !state->member(utf8(me->userId))) {
        throw GroupRefused("you are no longer a member of this group");
    }
    if (!state->isAdmin(utf8(me->userId))) {
        throw GroupRefused("only an admin of the group can change it");
    }
    return *state;
}

// Version 1 has this identity as first member and only admin; listed members are added unless
// their user id is already present, so this identity or a repeated entry is not added twice.
QCoro::Task<ChatGroups::Outcome> ChatGroups::create(QString name, QList<protocol::GroupMember> members,
                                                    QString ownName)
{
    const std::optional<LocalIdentity> me = m_sessions.identity();
    if (!me || !me->ed25519Public || !me->ed25519Secret) {
        throw GroupRefused("this identity has no signing key, so it cannot create a group");
    }
    name = name.trimmed();
    if (name.isEmpty()) {
        throw GroupRefused("the group's name must not be empty");
    }
    protocol::GroupState state;
    state.groupId = utf8(newGroupId());
    state.name = utf8(name);
    state.version = 1;
    // The own display name falls back to the user id when none is given.
    state.members.push_back({utf8(me->userId), utf8(me->x25519Public), utf8(*me->ed25519Public),
                             utf8(ownName.isEmpty() ? me->userId : ownName)});
    for (const protocol::GroupMember &member : members) {
        if (!state.member(member.userId)) {
            state.members.push_back(member);
        }
    }
    state.admins.push_back(utf8(me->userId));
    // With no previous state, publish keeps version 1 and sends only to the listed members.
    auto publishing = publish(std::move(state), nullptr);
    co_return co_await publishing;
}

QCoro::Task<ChatGroups::Outcome> ChatGroups::addMembers(QString groupId, QList<protocol::GroupMember> members)
{
    // A user id already in the group is skipped, not replaced, so adding cannot change an existing
    // member's keys or name.
    const protocol::GroupState previous = adminState(groupId);
    protocol::GroupState next = previous;
    for (const protocol::GroupMember &member : members) {
        if (!next.member(member.userId)) {
            next.members.push_back(member);
        }
    }
    auto publishing = publish(std::move(next), &previous);
    co_return co_await publishing;
}

QCoro::Task<ChatGroups::Outcome> ChatGroups::removeMembers(QString groupId, QStringList userIds)
{
    const protocol::GroupState previous = adminState(groupId);
    protocol::GroupState next = previous;
    // Each id is checked against the previous state, so an id listed twice passes both times and
    // its second removal changes nothing; one unknown id throws before anything is published.
    for (const QString &userId : userIds) {
        if (!previous.member(utf8(userId))) {
            throw GroupRefused(utf8(userId + QStringLiteral(" is not a member of the group")));
        }
        // adminState has already thrown when there is no identity, so identity() is set here.
        if (userId == m_sessions.identity()->userId) {
            throw GroupRefused("to leave the group, use leave");
        }
        // The caller is an admin and cannot remove itself here, so the admin list never empties
        // and without never needs to pick a new admin.
        next = without(next, utf8(userId));
    }
    auto publishing = publish(std::move(next), &previous);
    co_return co_await publishing;
}

QCoro::Task<ChatGroups::Outcome> ChatGroups::rename(QString groupId, QString name)
{
    const protocol::GroupState previous = adminState(groupId);
    // A rename to the same name still publishes a new version.
    name = name.trimmed();
    if (name.isEmpty()) {
        throw GroupRefused("the group's name must not be empty");
    }
    protocol::GroupState next = previous;
    next.name = utf8(name);
    auto publishing = publish(std::move(next), &previous);
    co_return co_await publishing;
}

QCoro::Task<ChatGroups::Outcome> ChatGroups::promote(QString groupId, QString userId)
{
    const protocol::GroupState previous = adminState(groupId);
    if (!previous.member(utf8(userId))) {
        throw GroupRefused(utf8(userId + QStringLiteral(" is not a member of the group")));
    }
    protocol::GroupState next = previous;
    // Promoting an existing admin leaves the list as it is but still publishes a new version.
    if (!next.isAdmin(utf8(userId))) {
        next.admins.push_back(utf8(userId));
    }
    auto publishing = publish(std::move(next), &previous);
    co_return co_await publishing;
}

// Any member may leave, admin or not; if it was the last admin, without makes the first remaining
// member admin. On the receiving side, refusal accepts this from a non-admin only when it equals
// the held state minus the signer.
QCoro::Task<ChatGroups::Outcome> ChatGroups::leave(QString groupId)
{
    const protocol::GroupState *held = m_book.group(groupId);
    const std::optional<LocalIdentity> me = m_sessions.identity();
    if (!held) {
        throw GroupRefused(utf8(QStringLiteral("no group with id ") + groupId));
    }
    if (!me || !held->member(utf8(me->userId))) {
        throw GroupRefused("you are no longer a member of this group");
    }
    const protocol::GroupState previous = *held;
    auto publishing = publish(without(previous, utf8(me->userId)), &previous);
    co_return co_await publishing;
}

// Throws before anything changes when there is no signing key, too many members or too large a
// frame. It then sets the version, stores and shows the state, awaits the book's save and only
// then posts; the outcome lists each recipient the post did not reach, with its reason.
QCoro::Task<ChatGroups::Outcome> ChatGroups::publish(protocol::GroupState next, const protocol::GroupState *previous)
{
    const std::optional<LocalIdentity> me = m_sessions.identity();
    if (!me || !me->ed25519Secret) {
        throw GroupRefused("this identity has no signing key, so it cannot change a group");
    }
    if (next.members.size() > protocol::kMaxGroupMembers) {
        throw GroupRefused(utf8(QStringLiteral("a group holds at most ") +
                                QString::number(protocol::kMaxGroupMembers) + QStringLiteral(" members")));
    }
    if (previous) {
        // Example: previous version 4 gives 5; with no previous state, as in create, the caller's
        // version stays.
        next.version = previous->version + 1;
    }
    protocol::GroupUpdate update;
    update.state = next;
    update.signer = utf8(me->userId);
    // The signature covers signingText of the final state, version included, so it has to be made
    // after the version is set.
    update.signature = utf8(m_crypto.sign(qstr(next.signingText()), *me->ed25519Secret));

    // Everyone in the new state, and everyone the change removes (they learn
    // of their removal, and of nothing after it).
    QList<GroupFanOut::Recipient> recipients;
    // This identity and any user id already listed are skipped, so a member in both the old and
    // new state gets one frame.
    auto addRecipient = [&](const protocol::GroupMember &member) {
        const QString userId = qstr(member.userId);
        if (userId != me->userId && std::none_of(recipients.cbegin(), recipients.cend(),
                                                 [&](const auto &r) { return r.userId == userId; })) {
            recipients.append({userId, qstr(member.x25519PublicKey)});
        }
    };
    for (const protocol::GroupMember &member : next.members) {
        addRecipient(member);
    }
    if (previous) {
        for (const protocol::GroupMember &member : previous->members) {
            addRecipient(member);
        }
    }

    protocol::GroupPayload payload;
    payload.groupId = next.groupId;
    payload.kind = protocol::GroupPayload::Kind::update;
    payload.update = update;
    const std::string plaintext = payload.toPlaintext();
    // Every member gets the whole state in one frame: refused here, before
    // anything changes, when that frame would pass what the relay takes.
    if (GroupFanOut::frameBytesAtMost(plaintext.size()) > protocol::kMaxRequestBodyBytes) {
        throw GroupRefused(utf8(QStringLiteral("the group's member list is too large to send (") +
                                QString::number(next.members.size()) +
                                QStringLiteral(" members); shorten the group's or the members' names")));
    }

    const QString groupId = qstr(next.groupId);
    const QString id = newMessageId();
    // The update's id is noted as a control id, so a receipt for it is taken by the first branch
    // of receipt().
    m_book.put(next);
    m_book.noteControlId(id);
    showGroup(next);
    auto saving = m_book.save();
    // Awaited, so the new state is on disk before any member can be sent it.
    co_await saving;
    chatLog(QStringLiteral("Group ") + groupId + QStringLiteral(" is at version ") + QString::number(next.version) +
            QStringLiteral(" with ") + QString::number(next.members.size()) + QStringLiteral(" members"));

    // The state has already changed here; members the post does not reach only show up in
    // outcome.unreached.
    auto posting = m_fanOut.post(id, qstr(plaintext), recipients);
    const GroupFanOut::Results results = co_await posting;
    Outcome outcome{groupId, {}};
    for (auto it = results.cbegin(); it != results.cend(); ++it) {
        // A value is that recipient's failure reason; no value means the post reached the relay.
        if (it.value()) {
            outcome.unreached.insert(it.key(), *it.value());
        }
    }
    co_return outcome;
}

// An existing chat is updated only when its name or member count differs; otherwise a group chat
// with double-ratchet protection is added under the group's id.
void ChatGroups::showGroup(const protocol::GroupState &state)
{
    const QString groupId = qstr(state.groupId);
    const QString name = qstr(state.name);
    const int count = int(state.members.size());
    if (m_store.state().findChat(groupId)) {
        m_store.updateChat(groupId, [&](const Chat &chat) -> std::optional<Chat::Changes> {
            if (chat.name() == name && chat.memberCount() == count) {
                return std::nullopt;
            }
            return Chat::Changes{.name = name, .memberCount = count};
        });
    } else {
        m_store.addChat(Chat({.id = groupId,
                              .type = ChatType::group,
                              .name = name,
                              .memberCount = count,
                              .protection = ChatProtection::doubleRatchet}));
    }
}

QCoro::Task<SendResult> ChatGroups::send(QString groupId, QString text)
{
    // With no identity the result is an empty SendResult, with nothing logged and no message
    // added.
    const std::optional<LocalIdentity> me = m_sessions.identity();
    if (!me) {
        co_return SendResult{};
    }
    if (const std::optional<QString> why = whyCannotSend(groupId)) {
        chatLog(QStringLiteral("ERROR: chat ") + groupId + QStringLiteral(" cannot send: ") + *why);
        SendResult refused;
        refused.failure = why;
        co_return refused;
    }
    const protocol::GroupState state = *m_book.group(groupId);
    const QString id = newMessageId();
    const QDateTime time = QDateTime::currentDateTimeUtc();
    // The message is shown as sending before anything is posted.
    m_store.appendMessage(Message({.id = id,
                                   .chatId = groupId,
                                   .senderId = me->userId,
                                   .text = text,
                                   .type = MessageType::text,
                                   .timestamp = time,
                                   .status = MessageStatus::sending,
                                   .isOutgoing = true}));

    QList<GroupFanOut::Recipient> recipients;
    QMap<QString, MessageStatus> tracked;
    for (const protocol::GroupMember &member : state.members) {
        if (qstr(member.userId) != me->userId) {
            recipients.append({qstr(member.userId), qstr(member.x25519PublicKey)});
            tracked.insert(qstr(member.userId), MessageStatus::sending);
        }
    }
    // Tracked before it leaves: a receipt may overtake the post's answer.
    m_book.trackMessage(groupId, id, tracked);

    protocol::GroupPayload payload;
    payload.groupId = state.groupId;
    payload.kind = protocol::GroupPayload::Kind::message;
    payload.text = utf8(text);
    auto posting = m_fanOut.post(id, qstr(payload.toPlaintext()), recipients);
    const GroupFanOut::Results results = co_await posting;

    QStringList unreached;
    // A group where this identity is the only member has no recipients and counts as stored, so
    // its path is ratchetMessage.
    bool anyStored = recipients.isEmpty();
    for (auto it = results.cbegin(); it != results.cend(); ++it) {
        if (it.value()) {
            // Each unreached recipient is set to failed, and each recipient the relay took is
            // noted as sent.
            m_book.setStatus(id, it.key(), MessageStatus::failed);
            unreached << it.key() + QStringLiteral(": ") + *it.value();
        } else {
            m_book.noteReceipt(id, it.key(), MessageStatus::sent);
            anyStored = true;
        }
    }
    m_book.saveLater();
    // The message shows the least status over its recipients, or sent when none are tracked, as in
    // a group of one.
    const MessageStatus status = m_book.leastStatus(id).value_or(MessageStatus::sent);
    m_store.updateMessages(groupId, [&](const Message &message) -> std::optional<Message> {
        // Receipts that overtook the post's answer keep what they said.
        const bool later = message.status() == MessageStatus::sending || statusRank(status) > statusRank(message.status());
        if (message.id() != id) {
            return std::nullopt;
        }
        return (later ? message.copyWith(status) : message)
            .withTravel({.sealing = MessageSealing::groupFanOut, .recipients = int(recipients.size()), .tries = 1});
    });
    // The chat's preview shows the sent text even when no member was reached.
    m_store.updateChat(groupId, Chat::Changes{.lastMessage = text, .lastMessageTime = time});
    chatLog(QStringLiteral("Sent group message ") + id + QStringLiteral(" to ") +
            QString::number(recipients.size() - unreached.size()) + QStringLiteral(" of ") +
            QString::number(recipients.size()) + QStringLiteral(" members"));

    SendResult result;
    result.id = id;
    // The path is none only when there were recipients and none was reached; failure lists every
    // unreached member even when others were reached.
    result.path = anyStored ? SendPath::ratchetMessage : SendPath::none;
    if (!unreached.isEmpty()) {
        result.failure = QStringLiteral("not every member could be reached (") + unreached.join(QStringLiteral("; ")) +
                         QStringLiteral(")");
    }
    co_return result;
}

// Gives no result and does not await the post's task; the id is noted as a control id, so a
// receipt for it is handled by receipt().
void ChatGroups::sendTyping(const QString &groupId, bool isTyping)
{
    const std::optional<LocalIdentity> &me = m_sessions.identity();
    if (!me || whyCannotSend(groupId)) {
        return;
    }
    // whyCannotSend has just found the group, so the pointer is not null.
    const protocol::GroupState &state = *m_book.group(groupId);
    QList<GroupFanOut::Recipient> recipients;
    for (const protocol::GroupMember &member : state.members) {
        if (qstr(member.userId) != me->userId) {
            recipients.append({qstr(member.userId), qstr(member.x25519PublicKey)});
        }
    }
    protocol::GroupPayload payload;
    payload.groupId = state.groupId;
    payload.kind = protocol::GroupPayload::Kind::typing;
    payload.isTyping = isTyping;
    const QString id = newMessageId();
    m_book.noteControlId(id);
    m_book.saveLater();
    m_fanOut.post(id, qstr(payload.toPlaintext()), recipients);
}

// A frame is a repeat when its sender/id pair is a noted control id, or when its id is among the
// received ids and an incoming message in one of the groups has that id and sender key; the set
// lookup comes before the scan of the messages.
bool ChatGroups::alreadyReceived(const QString &senderKey, const QString &frameId) const
{
    if (m_book.isControlId(userIdOf(senderKey) + QLatin1Char('/') + frameId)) {
        return true;
    }
    if (!m_store.state().receivedMessageIds.contains(frameId)) {
        return false;
    }
    for (const QString &groupId : m_book.groupIds()) {
        const MessageList list = m_store.state().messages.value(groupId);
        if (std::any_of(list.crbegin(), list.crend(), [&](const Message &message) {
                return !message.isOutgoing() && message.id() == frameId && message.senderId() == senderKey;
            })) {
            return true;
        }
    }
    return false;
}

QCoro::Task<> ChatGroups::receive(QString frameId, QString senderKey, QDateTime time, protocol::GroupPayload payload)
{
    // Messages are not noted here; their repeats are found by id among the stored messages.
    if (payload.kind != protocol::GroupPayload::Kind::message) {
        // Read once: a repeat of it (the relay hands it out again until it
        // is acknowledged) is known by its sender and id.
        m_book.noteControlId(userIdOf(senderKey) + QLatin1Char('/') + frameId);
        m_book.saveLater();
    }
    switch (payload.kind) {
    case protocol::GroupPayload::Kind::update:
        // Both receiveUpdate and receiveMessage acknowledge the frame themselves, on every path.
        receiveUpdate(frameId, senderKey, payload);
        break;
    case protocol::GroupPayload::Kind::message:
        receiveMessage(frameId, senderKey, time, payload);
        break;
    case protocol::GroupPayload::Kind::typing:
        receiveTyping(senderKey, time, payload);
        // Typing has nothing to store but its control id, so it is acknowledged once the pending
        // saves are done.
        acknowledge(frameId, senderKey);
        break;
    }
    co_return;
}

// Returns the reason to refuse an update, or nothing to accept it. For a known group the version
// must be higher and the signer a current admin or a member removing only itself; for a new group
// this user must be named and the signer be an admin. In both cases the sender's key must be the
// signer's and the signature must hold.
std::optional<QString> ChatGroups::refusal(const protocol::GroupUpdate &update, const QString &senderKey) const
{
    const protocol::GroupState &next = update.state;
    const protocol::GroupState *held = m_book.group(qstr(next.groupId));
    const std::optional<LocalIdentity> &me = m_sessions.identity();
    if (!me) {
        return QStringLiteral("no identity");
    }
    // The signer sent it, through its own session.
    if (userIdOf(senderKey) != qstr(update.signer)) {
        return QStringLiteral("it was not sent by its signer");
    }
    const protocol::GroupMember *signer = nullptr;
    if (held) {
        // Example: with version 5 held, an update at 5 or below is refused, while 6 or any higher
        // number is taken, so versions may skip.
        if (next.version <= held->version) {
            return QStringLiteral("it is not newer than version ") + QString::number(held->version);
        }
        signer = held->member(update.signer);
        // The comparison includes the admin fallback in without, so a leaving last admin must hand
        // the role to the first remaining member.
        const bool leaving = signer && sameContent(next, without(*held, update.signer));
        if (!signer || (!held->isAdmin(update.signer) && !leaving)) {
            return QStringLiteral("it is not signed by a current admin");
        }
    } else {
        // A group new to this user: it must name the user, and be signed by
        // one of its own admins.
        if (!next.member(utf8(me->userId))) {
            return QStringLiteral("it is for a group this user is not in");
        }
        if (!next.isAdmin(update.signer)) {
            return QStringLiteral("it is not signed by a current admin");
        }
        // For a new group the signer's entry comes from the update itself, since nothing is held
        // to check it against.
        signer = next.member(update.signer);
    }
    // For a known group the signer's key comes from the held state, so an update cannot bring in a
    // new key for its own signer.
    if (!sameKey(senderKey, signer->x25519PublicKey)) {
        return QStringLiteral("its signer's key is not the one the group names");
    }
    const QString signingKey = qstr(signer->ed25519PublicKey);
    if (!signingKeyBelongsTo(signingKey, qstr(signer->x25519PublicKey)) ||
        !m_crypto.verify(qstr(next.signingText()), qstr(update.signature), signingKey)) {
        return QStringLiteral("its signature does not hold");
    }
    return std::nullopt;
}

void ChatGroups::receiveUpdate(const QString &frameId, const QString &senderKey, const protocol::GroupPayload &payload)
{
    const protocol::GroupUpdate &update = *payload.update;
    const QString groupId = qstr(update.state.groupId);
    std::optional<QString> refused;
    // An exception from refusal counts as a refusal, with the error's text as its reason.
    try {
        refused = refusal(update, senderKey);
    } catch (const std::exception &e) {
        refused = errorText(e);
    }
    if (refused) {
        chatLog(QStringLiteral("WARNING: group update for ") + loggable(groupId) + QStringLiteral(" refused: ") +
                *refused);
        // A refused update is still acknowledged, so the relay stops handing it out.
        acknowledge(frameId, senderKey);
        return;
    }
    // The state is applied before the save ends, but the frame is acknowledged only after the
    // book's save and then the store's pending saves.
    m_book.put(update.state);
    showGroup(update.state);
    chatLog(QStringLiteral("Group ") + groupId + QStringLiteral(" updated to version ") +
            QString::number(update.state.version));
    const QPointer<ChatGroups> alive(this);
    // The task holds this object through a QPointer and takes its other values by copy, since this
    // object may be gone when the save ends.
    [](QPointer<ChatGroups> self, QString id, QString key, QCoro::Task<> saving) -> QCoro::Task<> {
        co_await saving;
        if (self) {
            self->m_store.afterSaves([self, id, key] {
                if (self) {
                    self->m_acks.delivered(id, key);
                }
            });
        }
    }(alive, frameId, senderKey, m_book.save());
}

void ChatGroups::receiveMessage(const QString &frameId, const QString &senderKey, const QDateTime &time,
                                const protocol::GroupPayload &payload)
{
    const QString groupId = qstr(payload.groupId);
    const protocol::GroupState *state = m_book.group(groupId);
    const std::optional<LocalIdentity> &me = m_sessions.identity();
    // The sender is looked up by the user id its key names; isMembersKey then checks the key
    // itself.
    const protocol::GroupMember *sender = state ? state->member(utf8(userIdOf(senderKey))) : nullptr;
    // Dropped and acknowledged when the group is unknown, this user is not in it, or the sender is
    // not a member with that key.
    if (!state || !me || !state->member(utf8(me->userId)) || !sender || !isMembersKey(*sender, senderKey)) {
        chatLog(QStringLiteral("WARNING: group message ") + loggable(frameId) +
                QStringLiteral(" dropped: its sender is not a member of the group"));
        acknowledge(frameId, senderKey);
        return;
    }
    const MessageList list = m_store.state().messages.value(groupId);
    // The repeat check covers this group's incoming messages only, matching both id and sender
    // key.
    if (std::any_of(list.crbegin(), list.crend(), [&](const Message &message) {
            return !message.isOutgoing() && message.id() == frameId && message.senderId() == senderKey;
        })) {
        chatLog(QStringLiteral("DUPLICATE message skipped: ") + loggable(frameId));
        acknowledge(frameId, senderKey);
        return;
    }
    // A group whose chat was deleted comes back with its next message.
    if (!m_store.state().findChat(groupId)) {
        showGroup(*state);
    }
    // The preview is encryptedPreview() rather than the text, and the unread count goes up by one.
    m_store.updateChat(groupId, [&](const Chat &chat) {
        return std::optional<Chat::Changes>(
            {.lastMessage = encryptedPreview(), .lastMessageTime = time, .unreadCount = chat.unreadCount() + 1});
    });
    // std::exchange takes the set out of the state so the insert does not copy it; replace puts
    // back a state holding the new set.
    ReceivedIds ids = std::exchange(m_store.state().receivedMessageIds, {});
    ids.insert(frameId);
    m_store.replace(m_store.state().copyWith({.receivedMessageIds = std::move(ids)}));
    const Message message({.id = frameId,
                           .chatId = groupId,
                           .senderId = senderKey,
                           .text = qstr(payload.text),
                           .type = MessageType::text,
                           .timestamp = time,
                           .status = MessageStatus::delivered,
                           .isOutgoing = false});
    // The frame is acknowledged and the message announced in appendMessage's callback, not here.
    m_store.appendMessage(message, [this, frameId, senderKey, message] {
        m_acks.delivered(frameId, senderKey);
        m_store.messageReceived(message);
    });
}

void ChatGroups::receiveTyping(const QString &senderKey, const QDateTime &time, const protocol::GroupPayload &payload)
{
    const QString groupId = qstr(payload.groupId);
    const protocol::GroupState *state = m_book.group(groupId);
    const protocol::GroupMember *sender = state ? state->member(utf8(userIdOf(senderKey))) : nullptr;
    // A notice is ignored when the group or sender is unknown, when the sender key is not the
    // member's key, or when it is more than 15000 ms old; for example, one stamped 20000 ms ago.
    if (!sender || !sameKey(senderKey, sender->x25519PublicKey) ||
        time.msecsTo(QDateTime::currentDateTimeUtc()) > kStaleTypingMs) {
        return;
    }
    QMap<QString, QSet<QString>> typing = m_store.state().typingUsers;
    if (payload.isTyping) {
        typing[groupId].insert(senderKey);
    } else if (auto entry = typing.find(groupId); entry != typing.end()) {
        entry->remove(senderKey);
        if (entry->isEmpty()) {
            typing.erase(entry);
        }
    }
    m_store.replace(m_store.state().copyWith({.typingUsers = std::move(typing)}));
    m_store.typingChanged(groupId);
}

// Returns the first match in groupIds() order, so a user in several groups comes back with the
// details of whichever group comes first.
std::optional<protocol::GroupMember> ChatGroups::member(const QString &userId) const
{
    for (const QString &groupId : m_book.groupIds()) {
        if (const protocol::GroupState *state = m_book.group(groupId)) {
            if (const protocol::GroupMember *found = state->member(utf8(userId))) {
                return *found;
            }
        }
    }
    return std::nullopt;
}

// The sender counts as the member when its key is the one the group names, or when a direct chat
// whose id is the member's user id is pinned to the sender's key.
bool ChatGroups::isMembersKey(const protocol::GroupMember &member, const QString &senderKey) const
{
    if (sameKey(senderKey, member.x25519PublicKey)) {
        return true;
    }
    const Chat *direct = m_store.state().findChat(qstr(member.userId));
    return direct && direct->type() == ChatType::direct && direct->peerPublicKey() &&
           sameKey(senderKey, utf8(*direct->peerPublicKey()));
}

void ChatGroups::acknowledge(const QString &frameId, const QString &senderKey)
{
    // Waits for the store's pending saves before telling the relay the frame was delivered.
    m_store.afterSaves([this, frameId, senderKey] { m_acks.delivered(frameId, senderKey); });
}

// Returns true when the receipt is for a control frame or for a group message this book tracks,
// false otherwise.
bool ChatGroups::receipt(const QString &messageId, const QString &kind, const std::optional<QString> &from)
{
    if (m_book.isControlId(messageId)) {
        m_acks.receiptStored(messageId);
        return true;
    }
    const std::optional<QString> groupId = m_book.groupOfMessage(messageId);
    if (!groupId) {
        return false;
    }
    const MessageStatus reached = kind == QLatin1String("read") ? MessageStatus::read : MessageStatus::delivered;
    if (!from || !m_book.noteReceipt(messageId, *from, reached)) {
        // Not from one of the message's recipients: nothing changes.
        m_acks.receiptStored(messageId);
        return true;
    }
    // The message follows the least status over all recipients, so one member's read receipt does
    // not mark it read while another only has it delivered.
    const MessageStatus least = m_book.leastStatus(messageId).value_or(reached);
    m_store.updateMessages(*groupId, [&](const Message &message) -> std::optional<Message> {
        // Left alone when it already shows that status or has failed, so a later receipt does not
        // raise a failed message.
        if (!message.isOutgoing() || message.id() != messageId || message.status() == least ||
            message.status() == MessageStatus::failed) {
            return std::nullopt;
        }
        // Delivered (read) once every member has it (has read it).
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const bool delivered = least == MessageStatus::delivered || least == MessageStatus::read;
        // deliveredAt and readAt are set to now only the first time each is reached.
        return message.copyWith(least).withTimes(
            delivered && !message.deliveredAt() ? std::optional(now) : std::nullopt,
            least == MessageStatus::read && !message.readAt() ? std::optional(now) : std::nullopt);
    });
    const QPointer<ChatGroups> alive(this);
    // The book's save is awaited, then the store is saved, and only then is the receipt
    // acknowledged as stored.
    [](QPointer<ChatGroups> self, QString id, QCoro::Task<> saving) -> QCoro::Task<> {
        co_await saving;
        if (self) {
            self->m_store.save([self, id] {
                if (self) {
                    self->m_acks.receiptStored(id);
                }
            });
        }
    }(alive, messageId, m_book.save());
    return true;
}

} // namespace corvane
