/*
 * Converts group members, group states, signed updates and group payloads between structs and
 * JSON, and refuses any shape it cannot use by throwing ProtocolError. Reading nests:
 * GroupPayload::fromJson reads an update through GroupUpdate::fromJson, which reads its state
 * through GroupState::fromJson, which reads each member through GroupMember::fromJson, so a fault
 * anywhere in the tree fails the whole payload. GroupState::signingText is built from toJson, so
 * the signed text changes with any field or key name that toJson writes. fromPlaintext is the way
 * in for decrypted session text: text without kGroupPayloadMark gives nothing, while text with the
 * mark must parse and validate.
 */
#include "protocol/GroupState.h"

#include "protocol/JsonMembers.h"
#include "protocol/ProtocolError.h"

#include <algorithm>
#include <set>

namespace corvane::protocol {
namespace {

// True only for exactly `length` characters, each 0-9 or a-f. Uppercase is refused here, unlike
// isHexText, so "AB" fails at a length of 2.
bool isLowerHex(std::string_view text, std::size_t length)
{
    return text.size() == length &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// textMember's own errors for a missing or non-string value come before the 64-digit check.
std::string hexKey(const Json &json, const char *key)
{
    std::string value = textMember(json, key);
    if (!isLowerHex(value, 64)) {
        throw ProtocolError(std::string("\"") + key + "\" must be 64 lowercase hexadecimal characters");
    }
    return value;
}

std::string nameMember(const Json &json, const char *key)
{
    std::string value = textMember(json, key);
    // The limit counts bytes, not characters, so a name of multi-byte UTF-8 characters holds fewer
    // than kMaxGroupNameBytes of them.
    if (value.empty() || value.size() > kMaxGroupNameBytes) {
        throw ProtocolError(std::string("\"") + key + "\" must hold 1 to " + std::to_string(kMaxGroupNameBytes) +
                            " bytes");
    }
    return value;
}

// The message case breaks out of the switch to the shared return, so it and any unmatched value
// write "message".
const char *kindName(GroupPayload::Kind kind)
{
    switch (kind) {
    case GroupPayload::Kind::update:
        return "update";
    case GroupPayload::Kind::typing:
        return "typing";
    case GroupPayload::Kind::message:
        break;
    }
    return "message";
}

} // namespace

Json GroupMember::toJson() const
{
    Json json = Json::object();
    json["user_id"] = userId;
    json["x25519"] = x25519PublicKey;
    json["ed25519"] = ed25519PublicKey;
    json["name"] = name;
    return json;
}

GroupMember GroupMember::fromJson(const Json &json)
{
    // A braced list evaluates left to right, so a missing "user_id" is reported before a bad key.
    GroupMember member{textMember(json, "user_id"), hexKey(json, "x25519"), hexKey(json, "ed25519"),
                       textMember(json, "name")};
    // For an x25519 key starting "3fa09c12", the user id must be "3fa09c12". hexKey has already
    // ensured 64 characters, so the prefix is always 8 long.
    if (member.userId != member.x25519PublicKey.substr(0, 8)) {
        throw ProtocolError("a member's \"user_id\" must be the first 8 characters of its \"x25519\" key");
    }
    // Unlike the group name, a member name may be empty; only its length is capped.
    if (member.name.size() > kMaxGroupNameBytes) {
        throw ProtocolError("a member's \"name\" is too long");
    }
    return member;
}

const GroupMember *GroupState::member(const std::string &userId) const
{
    // The pointer points into `members` and is valid only while that vector is left unchanged.
    const auto it = std::find_if(members.begin(), members.end(), [&](const GroupMember &m) { return m.userId == userId; });
    return it == members.end() ? nullptr : &*it;
}

bool GroupState::isAdmin(const std::string &userId) const
{
    // Being listed in admins is not enough: the id must also name a current member, so an admin
    // entry without a matching member grants nothing.
    return std::find(admins.begin(), admins.end(), userId) != admins.end() && member(userId);
}

Json GroupState::toJson() const
{
    Json json = Json::object();
    json["group_id"] = groupId;
    json["name"] = name;
    json["version"] = version;
    Json list = Json::array();
    for (const GroupMember &each : members) {
        list.push_back(each.toJson());
    }
    json["members"] = std::move(list);
    json["admins"] = admins;
    return json;
}

GroupState GroupState::fromJson(const Json &json)
{
    GroupState state;
    state.groupId = textMember(json, "group_id");
    if (!isLowerHex(state.groupId, 32)) {
        throw ProtocolError("\"group_id\" must be 32 lowercase hexadecimal characters");
    }
    state.name = nameMember(json, "name");
    // Qualified because, inside a GroupState member function, the name `member` would find
    // GroupState::member first.
    const Json &version = protocol::member(json, "version");
    // The type is checked before get, so a float or a string throws ProtocolError. A value of 0 or
    // below is refused.
    if (!version.is_number_integer() || version.get<std::int64_t>() < 1) {
        throw ProtocolError("\"version\" must be a whole number from 1");
    }
    state.version = version.get<std::int64_t>();
    const Json &members = protocol::member(json, "members");
    // The count bound is checked before any member is read.
    if (!members.is_array() || members.empty() || members.size() > kMaxGroupMembers) {
        throw ProtocolError("\"members\" must be an array of 1 to " + std::to_string(kMaxGroupMembers) + " members");
    }
    std::set<std::string> seen;
    for (const Json &each : members) {
        GroupMember member = GroupMember::fromJson(each);
        // User ids are key prefixes, so two members whose keys share their first 8 characters are
        // also refused as a repeat.
        if (!seen.insert(member.userId).second) {
            throw ProtocolError("member " + member.userId + " is listed twice");
        }
        state.members.push_back(std::move(member));
    }
    const Json &admins = protocol::member(json, "admins");
    // A repeated admin id is not refused and is kept as many times as it is listed.
    if (!admins.is_array() || admins.empty()) {
        throw ProtocolError("\"admins\" must be an array of at least one user id");
    }
    for (const Json &each : admins) {
        // `seen` holds every member's user id by now, so this checks each admin against the full
        // member list.
        if (!each.is_string() || !seen.contains(each.get<std::string>())) {
            throw ProtocolError("every admin must be a member");
        }
        state.admins.push_back(each.get<std::string>());
    }
    return state;
}

std::string GroupState::signingText() const
{
    // Signatures must be checked against this same text, so it must be rebuilt from the state with
    // the same toJson.
    return "corvane group state v1\n" + toJson().dump();
}

Json GroupUpdate::toJson() const
{
    Json json = Json::object();
    json["state"] = state.toJson();
    json["signer"] = signer;
    json["signature"] = signature;
    return json;
}

GroupUpdate GroupUpdate::fromJson(const Json &json)
{
    GroupUpdate update;
    update.state = GroupState::fromJson(member(json, "state"));
    update.signer = textMember(json, "signer");
    // Only the signature's hex shape is checked here. The signer and the signature itself are not
    // verified by this reader.
    update.signature = textMember(json, "signature");
    if (!isHexText(update.signature)) {
        throw ProtocolError("\"signature\" must be hexadecimal");
    }
    return update;
}

Json GroupPayload::toJson() const
{
    Json json = Json::object();
    json["group_id"] = groupId;
    json["kind"] = kindName(kind);
    switch (kind) {
    case Kind::update:
        // An update payload with no update writes null. Reading it back fails because
        // GroupUpdate::fromJson passes null into member(), which throws "body is not a JSON
        // object".
        json["update"] = update ? update->toJson() : Json(nullptr);
        break;
    case Kind::message:
        json["text"] = text;
        break;
    case Kind::typing:
        json["is_typing"] = isTyping;
        break;
    }
    return json;
}

GroupPayload GroupPayload::fromJson(const Json &json)
{
    GroupPayload payload;
    payload.groupId = textMember(json, "group_id");
    if (!isLowerHex(payload.groupId, 32)) {
        throw ProtocolError("\"group_id\" must be 32 lowercase hexadecimal characters");
    }
    const std::string kind = textMember(json, "kind");
    if (kind == "update") {
        payload.kind = Kind::update;
        payload.update = GroupUpdate::fromJson(member(json, "update"));
        // The signed state inside must name the same group as the payload that carries it.
        if (payload.update->state.groupId != payload.groupId) {
            throw ProtocolError("the update is for another group");
        }
    } else if (kind == "message") {
        payload.kind = Kind::message;
        // Message text is taken as given, with no length cap here.
        payload.text = textMember(json, "text");
    } else if (kind == "typing") {
        payload.kind = Kind::typing;
        const Json &typing = member(json, "is_typing");
        if (!typing.is_boolean()) {
            throw ProtocolError("\"is_typing\" must be true or false");
        }
        payload.isTyping = typing.get<bool>();
    } else {
        // An unknown kind throws rather than being skipped.
        throw ProtocolError("unknown group payload kind \"" + kind + "\"");
    }
    return payload;
}

std::string GroupPayload::toPlaintext() const
{
    return std::string(kGroupPayloadMark) + toJson().dump();
}

std::optional<GroupPayload> GroupPayload::fromPlaintext(const std::string &plaintext)
{
    // An ordinary direct-chat text is not an error: it simply yields nothing.
    if (!plaintext.starts_with(kGroupPayloadMark)) {
        return std::nullopt;
    }
    // Parsing with exceptions off returns a discarded value on bad JSON, and that value is turned
    // into ProtocolError so callers catch a single error type.
    const Json json = Json::parse(plaintext.substr(kGroupPayloadMark.size()), nullptr, false);
    if (json.is_discarded()) {
        throw ProtocolError("a group payload that is not JSON");
    }
    return fromJson(json);
}

} // namespace corvane::protocol
