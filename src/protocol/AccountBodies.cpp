/*
 * Converts the account routes' request bodies to and from JSON. Writing sets each member from the
 * struct's fields. Reading goes through one helper that requires an object and a string value for
 * every key, so a missing or non-string key throws ProtocolError naming that key. Members the
 * struct does not ask for are ignored.
 */
#include "protocol/AccountBodies.h"

#include "protocol/ProtocolError.h"

namespace corvane::protocol {
namespace {

// The object check runs for every key, so a non-object body fails on the first key read. The value
// is returned as its own std::string.
std::string text(const Json &json, const char *key)
{
    if (!json.is_object()) {
        throw ProtocolError("body is not a JSON object");
    }
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) {
        throw ProtocolError(std::string("\"") + key + "\" must be a string");
    }
    return it->get<std::string>();
}

} // namespace

Json RegisterRequest::toJson() const
{
    Json json = Json::object();
    json["user_id"] = userId;
    json["public_key"] = publicKey;
    return json;
}

// Braced initialization evaluates its elements left to right, so "user_id" is checked first and
// its error is the one reported when several keys are wrong.
RegisterRequest RegisterRequest::fromJson(const Json &json)
{
    return RegisterRequest{text(json, "user_id"), text(json, "public_key")};
}

Json IdentityRegistration::toJson() const
{
    Json json = Json::object();
    json["user_id"] = userId;
    json["x25519_public_key"] = x25519PublicKey;
    json["ed25519_public_key"] = ed25519PublicKey;
    return json;
}

IdentityRegistration IdentityRegistration::fromJson(const Json &json)
{
    return IdentityRegistration{text(json, "user_id"), text(json, "x25519_public_key"),
                                text(json, "ed25519_public_key")};
}

Json PreKeyBundleUpload::toJson() const
{
    Json json = Json::object();
    json["user_id"] = userId;
    json["identity_key"] = identityKey;
    json["signed_pre_key"] = signedPreKey;
    json["signed_pre_key_sig"] = signedPreKeySig;
    json["one_time_pre_keys"] = oneTimePreKeys;
    return json;
}

PreKeyBundleUpload PreKeyBundleUpload::fromJson(const Json &json)
{
    PreKeyBundleUpload upload;
    upload.userId = text(json, "user_id");
    upload.identityKey = text(json, "identity_key");
    upload.signedPreKey = text(json, "signed_pre_key");
    upload.signedPreKeySig = text(json, "signed_pre_key_sig");
    // Looking this up directly relies on the text keys above having already confirmed the body is
    // an object. A non-string element throws the same message as a missing array, and an empty
    // array is accepted.
    auto keys = json.find("one_time_pre_keys");
    if (keys == json.end() || !keys->is_array()) {
        throw ProtocolError("\"one_time_pre_keys\" must be an array of strings");
    }
    for (const auto &key : *keys) {
        if (!key.is_string()) {
            throw ProtocolError("\"one_time_pre_keys\" must be an array of strings");
        }
        upload.oneTimePreKeys.push_back(key.get<std::string>());
    }
    return upload;
}

Json GroupCreateRequest::toJson() const
{
    Json json = Json::object();
    json["group_id"] = groupId;
    json["creator_user_id"] = creatorUserId;
    return json;
}

GroupCreateRequest GroupCreateRequest::fromJson(const Json &json)
{
    return GroupCreateRequest{text(json, "group_id"), text(json, "creator_user_id")};
}

} // namespace corvane::protocol
