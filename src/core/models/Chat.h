#pragma once

#include "models/RecordEnums.h"
#include "models/RecordJson.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace corvane {

// Every field of a Chat, with the defaults a new chat starts from. Build a
// Chat from it with designated initialisers: Chat({.id = id, .name = name}).
struct ChatFields {
    QString id{};
    ChatType type = ChatType::direct;
    QString name{};
    std::optional<QString> avatarPath{};
    std::optional<QString> lastMessage{};
    std::optional<QDateTime> lastMessageTime{};
    int unreadCount = 0;
    bool isPinned = false;
    bool isMuted = false;
    bool isOnline = false;
    std::optional<int> memberCount{};
    std::optional<int> subscriberCount{};
    // The contact's X25519 public key in hex.
    std::optional<QString> peerPublicKey{};
    TrustLevel peerTrustLevel = TrustLevel::unverified;
    // Another key that claims to be this contact (a frame from it arrived);
    // the chat stays with peerPublicKey until the user accepts this one.
    std::optional<QString> pendingPeerKey{};
    // How the chat's last message travelled.
    ChatProtection protection = ChatProtection::unknown;
};

// One entry of the chat list. Immutable: a change makes a new Chat through
// copyWith.
class Chat {
public:
    explicit Chat(ChatFields fields) : f_(std::move(fields)) {}

    // The fields copyWith can change; a field left empty keeps its value.
    struct Changes {
        std::optional<QString> lastMessage{};
        std::optional<QDateTime> lastMessageTime{};
        std::optional<int> unreadCount{};
        std::optional<TrustLevel> peerTrustLevel{};
        std::optional<QString> peerPublicKey{};
        // Set to nullopt inside to clear it.
        std::optional<std::optional<QString>> pendingPeerKey{};
        std::optional<ChatProtection> protection{};
        std::optional<QString> name{};
        std::optional<int> memberCount{};
        std::optional<bool> isPinned{};
        std::optional<bool> isMuted{};
    };
    Chat copyWith(const Changes &changes) const;

    // The fourteen original keys in field order, absent values written as
    // null; then "pendingPeerKey" and "protection", only when set.
    Json toJson() const;
    // Throws RecordError for a missing "id" or "name", a value of the wrong
    // type, an unknown enumeration name or a time out of range.
    static Chat fromJson(const Json &json);

    const ChatFields &fields() const { return f_; }
    const QString &id() const { return f_.id; }
    ChatType type() const { return f_.type; }
    const QString &name() const { return f_.name; }
    const std::optional<QString> &avatarPath() const { return f_.avatarPath; }
    const std::optional<QString> &lastMessage() const { return f_.lastMessage; }
    const std::optional<QDateTime> &lastMessageTime() const { return f_.lastMessageTime; }
    int unreadCount() const { return f_.unreadCount; }
    bool isPinned() const { return f_.isPinned; }
    bool isMuted() const { return f_.isMuted; }
    bool isOnline() const { return f_.isOnline; }
    const std::optional<int> &memberCount() const { return f_.memberCount; }
    const std::optional<int> &subscriberCount() const { return f_.subscriberCount; }
    const std::optional<QString> &peerPublicKey() const { return f_.peerPublicKey; }
    TrustLevel peerTrustLevel() const { return f_.peerTrustLevel; }
    const std::optional<QString> &pendingPeerKey() const { return f_.pendingPeerKey; }
    ChatProtection protection() const { return f_.protection; }

private:
    ChatFields f_;
};

} // namespace corvane
