/*
 * Implements Chat as an immutable value over ChatFields. copyWith returns a new Chat with chosen
 * fields replaced, and toJson and fromJson convert it to and from a JSON object through the
 * recordjson helpers. Enum fields travel as their names.
 */
#include "models/Chat.h"

namespace corvane {

using namespace recordjson;

Chat Chat::copyWith(const Changes &changes) const
{
    // Starts from a full copy, so every field the Changes leaves unset, and those it cannot set at
    // all such as id, type and avatarPath, keep their current values.
    ChatFields next = f_;
    // This field, like lastMessageTime, peerPublicKey and memberCount, takes the Changes member
    // whole and only when it is engaged, so copyWith can replace it but never empty it.
    if (changes.lastMessage) {
        next.lastMessage = changes.lastMessage;
    }
    if (changes.lastMessageTime) {
        next.lastMessageTime = changes.lastMessageTime;
    }
    if (changes.unreadCount) {
        next.unreadCount = *changes.unreadCount;
    }
    if (changes.peerTrustLevel) {
        next.peerTrustLevel = *changes.peerTrustLevel;
    }
    if (changes.peerPublicKey) {
        next.peerPublicKey = changes.peerPublicKey;
    }
    if (changes.pendingPeerKey) {
        next.pendingPeerKey = *changes.pendingPeerKey;
    }
    if (changes.protection) {
        next.protection = *changes.protection;
    }
    if (changes.name) {
        next.name = *changes.name;
    }
    if (changes.memberCount) {
        next.memberCount = changes.memberCount;
    }
    if (changes.isPinned) {
        next.isPinned = *changes.isPinned;
    }
    if (changes.isMuted) {
        next.isMuted = *changes.isMuted;
    }
    return Chat(std::move(next));
}

Json Chat::toJson() const
{
    Json json = Json::object();
    json["id"] = utf8(f_.id);
    json["type"] = utf8(enumName(f_.type));
    json["name"] = utf8(f_.name);
    json["avatarPath"] = textOrNull(f_.avatarPath);
    json["lastMessage"] = textOrNull(f_.lastMessage);
    json["lastMessageTime"] = timeOrNull(f_.lastMessageTime);
    json["unreadCount"] = f_.unreadCount;
    json["isPinned"] = f_.isPinned;
    json["isMuted"] = f_.isMuted;
    json["isOnline"] = f_.isOnline;
    json["memberCount"] = intOrNull(f_.memberCount);
    json["subscriberCount"] = intOrNull(f_.subscriberCount);
    json["peerPublicKey"] = textOrNull(f_.peerPublicKey);
    json["peerTrustLevel"] = utf8(enumName(f_.peerTrustLevel));
    // pendingPeerKey gets a key only when set and protection only when not unknown; every other
    // field is always written.
    if (f_.pendingPeerKey) {
        json["pendingPeerKey"] = utf8(*f_.pendingPeerKey);
    }
    if (f_.protection != ChatProtection::unknown) {
        json["protection"] = utf8(enumName(f_.protection));
    }
    return json;
}

Chat Chat::fromJson(const Json &json)
{
    // Only id and name are required. Type, peerTrustLevel and protection are set only when their
    // key holds text, otherwise keeping the ChatFields default. A missing unreadCount becomes 0
    // and missing flags become false.
    const Json &o = requireObject(json, "Chat");
    ChatFields f;
    f.id = requiredText(o, "id");
    if (auto type = optionalText(o, "type")) {
        f.type = chatTypeFromName(*type);
    }
    f.name = requiredText(o, "name");
    f.avatarPath = optionalText(o, "avatarPath");
    f.lastMessage = optionalText(o, "lastMessage");
    f.lastMessageTime = optionalTime(o, "lastMessageTime");
    f.unreadCount = optionalInt(o, "unreadCount").value_or(0);
    f.isPinned = boolOr(o, "isPinned", false);
    f.isMuted = boolOr(o, "isMuted", false);
    f.isOnline = boolOr(o, "isOnline", false);
    f.memberCount = optionalInt(o, "memberCount");
    f.subscriberCount = optionalInt(o, "subscriberCount");
    f.peerPublicKey = optionalText(o, "peerPublicKey");
    if (auto trust = optionalText(o, "peerTrustLevel")) {
        f.peerTrustLevel = trustLevelFromName(*trust);
    }
    f.pendingPeerKey = optionalText(o, "pendingPeerKey");
    if (auto protection = optionalText(o, "protection")) {
        f.protection = chatProtectionFromName(*protection);
    }
    return Chat(std::move(f));
}

} // namespace corvane
