/*
 * Writes and reads the relay's success answers. Each toJson starts from okObject, so every answer
 * carries "status" "ok". Each fromJson reads only the keys its struct needs, never checks
 * "status", and ignores any other key. Required strings go through textMember, and other types are
 * checked before get, so a wrong shape throws ProtocolError rather than a library type error.
 */
#include "protocol/RelayAnswers.h"

#include "protocol/JsonMembers.h"
#include "protocol/ProtocolError.h"

namespace corvane::protocol {
namespace {

Json okObject()
{
    Json json = Json::object();
    json["status"] = "ok";
    return json;
}

// Any element that is not a string refuses the whole array; an empty array gives an empty vector.
std::vector<std::string> texts(const Json &json, const char *key)
{
    const Json &value = member(json, key);
    const auto refuse = [key] { return ProtocolError(std::string("\"") + key + "\" must be an array of strings"); };
    if (!value.is_array()) {
        throw refuse();
    }
    std::vector<std::string> out;
    for (const Json &each : value) {
        if (!each.is_string()) {
            throw refuse();
        }
        out.push_back(each.get<std::string>());
    }
    return out;
}

} // namespace

Json IdentityAnswer::toJson() const
{
    Json json = okObject();
    json["user_id"] = userId;
    json["x25519_public_key"] = x25519PublicKey;
    // The key is left out rather than written as null; the reader accepts either.
    if (ed25519PublicKey) {
        json["ed25519_public_key"] = *ed25519PublicKey;
    }
    return json;
}

IdentityAnswer IdentityAnswer::fromJson(const Json &json)
{
    return IdentityAnswer{textMember(json, "user_id"), textMember(json, "x25519_public_key"),
                          optionalTextMember(json, "ed25519_public_key")};
}

Json PreKeyBundleAnswer::toJson() const
{
    Json json = okObject();
    json["user_id"] = userId;
    json["identity_key"] = identityKey;
    json["signed_pre_key"] = signedPreKey;
    json["signed_pre_key_sig"] = signedPreKeySig;
    json["one_time_pre_keys"] = oneTimePreKeys;
    return json;
}

PreKeyBundleAnswer PreKeyBundleAnswer::fromJson(const Json &json)
{
    // Members are read left to right, so the first missing key in that order is the one reported.
    return PreKeyBundleAnswer{textMember(json, "user_id"), textMember(json, "identity_key"),
                              textMember(json, "signed_pre_key"), textMember(json, "signed_pre_key_sig"),
                              texts(json, "one_time_pre_keys")};
}

Json PreKeyStatusAnswer::toJson() const
{
    Json json = okObject();
    json["user_id"] = userId;
    json["has_bundle"] = hasBundle;
    json["one_time_pre_keys_left"] = oneTimePreKeysLeft;
    return json;
}

PreKeyStatusAnswer PreKeyStatusAnswer::fromJson(const Json &json)
{
    const Json &has = member(json, "has_bundle");
    if (!has.is_boolean()) {
        throw ProtocolError("\"has_bundle\" must be a boolean");
    }
    const Json &left = member(json, "one_time_pre_keys_left");
    // Signed and unsigned integers both pass, but a float such as 3.0 is refused.
    if (!left.is_number_integer()) {
        throw ProtocolError("\"one_time_pre_keys_left\" must be an integer");
    }
    return PreKeyStatusAnswer{textMember(json, "user_id"), has.get<bool>(), left.get<std::int64_t>()};
}

Json GroupCreatedAnswer::toJson() const
{
    Json json = okObject();
    json["group_id"] = groupId;
    json["admin_mask"] = adminMask;
    return json;
}

GroupCreatedAnswer GroupCreatedAnswer::fromJson(const Json &json)
{
    // The mask is checked only for being a string, not for being hex.
    return GroupCreatedAnswer{textMember(json, "group_id"), textMember(json, "admin_mask")};
}

} // namespace corvane::protocol
