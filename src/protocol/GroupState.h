#pragma once

#include "protocol/WireMessage.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::protocol {

// A group as its members hold it. The relay never sees any of this: it
// travels inside the members' pairwise sessions (GroupPayload).

// The most members a group holds.
inline constexpr std::size_t kMaxGroupMembers = 256;
// The longest group or member name, in bytes of UTF-8.
inline constexpr std::size_t kMaxGroupNameBytes = 400;

// "user_id", "x25519", "ed25519", "name".
struct GroupMember {
    std::string userId;
    std::string x25519PublicKey;
    std::string ed25519PublicKey;
    std::string name;

    Json toJson() const;
    static GroupMember fromJson(const Json &json);
};

// "group_id" (128 random bits, 32 lowercase hex), "name", "version" (grows
// with every change), "members", "admins" (user ids of members).
struct GroupState {
    std::string groupId;
    std::string name;
    std::int64_t version = 0;
    std::vector<GroupMember> members;
    std::vector<std::string> admins;

    const GroupMember *member(const std::string &userId) const;
    bool isAdmin(const std::string &userId) const;

    Json toJson() const;
    // Throws ProtocolError for a missing or mistyped key, a bad id or key, a
    // member whose user id is not its key's, a repeated member, more than
    // kMaxGroupMembers members, an admin who is not a member or no admin.
    static GroupState fromJson(const Json &json);
    // What an admin signs: a fixed heading and the state's JSON text.
    std::string signingText() const;
};

// A change of a group: its whole new state, signed with the Ed25519
// identity key of `signer` (a member's user id). "state", "signer",
// "signature" (hex).
struct GroupUpdate {
    GroupState state;
    std::string signer;
    std::string signature;

    Json toJson() const;
    static GroupUpdate fromJson(const Json &json);
};

// What a member's pairwise session carries for a group: "group_id", "kind"
// ("update", "message" or "typing"), then "update" (a GroupUpdate),
// "text", or "is_typing". The plaintext is kGroupPayloadMark followed by the
// JSON text, so no text typed into a direct chat is ever read as one.
struct GroupPayload {
    enum class Kind { update, message, typing };

    std::string groupId;
    Kind kind = Kind::message;
    std::optional<GroupUpdate> update;
    std::string text;
    bool isTyping = false;

    Json toJson() const;
    static GroupPayload fromJson(const Json &json);

    // The plaintext as sealed into a session.
    std::string toPlaintext() const;
    // Nothing when the plaintext is not a group payload (an ordinary text);
    // throws ProtocolError when it is one of the wrong shape.
    static std::optional<GroupPayload> fromPlaintext(const std::string &plaintext);
};

inline constexpr std::string_view kGroupPayloadMark = "\x1d" "corvane-group\n";

} // namespace corvane::protocol
