#pragma once

#include "protocol/WireMessage.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::protocol {

// The relay's answers that the client reads, keys in wire order. Each starts
// with "status" "ok" (a refusal is an HTTP error with an "error" text
// instead). The relay writes them with toJson; the client reads them with
// fromJson, which throws ProtocolError on a missing or mistyped key, so a
// change on one side fails to build or fails loudly on the other, never as a
// silent empty text.

// GET "/identity/<user id>": "user_id", "x25519_public_key", and
// "ed25519_public_key" once the user has bound a signing key.
struct IdentityAnswer {
    std::string userId;
    std::string x25519PublicKey;
    std::optional<std::string> ed25519PublicKey;

    Json toJson() const;
    static IdentityAnswer fromJson(const Json &json);
};

// GET "/prekey/<user id>": "user_id", "identity_key", "signed_pre_key",
// "signed_pre_key_sig", "one_time_pre_keys" (the one key this fetch took,
// or none when they are used up).
struct PreKeyBundleAnswer {
    std::string userId;
    std::string identityKey;
    std::string signedPreKey;
    std::string signedPreKeySig;
    std::vector<std::string> oneTimePreKeys;

    Json toJson() const;
    static PreKeyBundleAnswer fromJson(const Json &json);
};

// GET "/prekey/status/<user id>": "user_id", "has_bundle",
// "one_time_pre_keys_left".
struct PreKeyStatusAnswer {
    std::string userId;
    bool hasBundle = false;
    std::int64_t oneTimePreKeysLeft = 0;

    Json toJson() const;
    static PreKeyStatusAnswer fromJson(const Json &json);
};

// POST "/group/create": "group_id", "admin_mask" (hex).
struct GroupCreatedAnswer {
    std::string groupId;
    std::string adminMask;

    Json toJson() const;
    static GroupCreatedAnswer fromJson(const Json &json);
};

} // namespace corvane::protocol
