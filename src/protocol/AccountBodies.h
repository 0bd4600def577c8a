#pragma once

#include "protocol/WireMessage.h"

#include <string>
#include <vector>

namespace corvane::protocol {

// The request bodies of the account routes, keys in wire order. fromJson
// throws ProtocolError on a missing or mistyped key.

// "/register": "user_id", "public_key" (X25519, hex).
struct RegisterRequest {
    std::string userId;
    std::string publicKey;

    Json toJson() const;
    static RegisterRequest fromJson(const Json &json);
};

// "/register/identity": "user_id", "x25519_public_key", "ed25519_public_key".
struct IdentityRegistration {
    std::string userId;
    std::string x25519PublicKey;
    std::string ed25519PublicKey;

    Json toJson() const;
    static IdentityRegistration fromJson(const Json &json);
};

// "/prekey/upload": "user_id", "identity_key", "signed_pre_key",
// "signed_pre_key_sig", "one_time_pre_keys" (array of hex texts).
struct PreKeyBundleUpload {
    std::string userId;
    std::string identityKey;
    std::string signedPreKey;
    std::string signedPreKeySig;
    std::vector<std::string> oneTimePreKeys;

    Json toJson() const;
    static PreKeyBundleUpload fromJson(const Json &json);
};

// "/group/create": "group_id", "creator_user_id".
struct GroupCreateRequest {
    std::string groupId;
    std::string creatorUserId;

    Json toJson() const;
    static GroupCreateRequest fromJson(const Json &json);
};

} // namespace corvane::protocol
