#pragma once
// The same handful of operations, once straight through the C interface and
// once through the client's facade, so the two can be timed side by side.

#include "corvane_crypto.h"
#include "crypto/CryptoFFI.h"

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace bench {

inline std::string take(char *raw)
{
    std::string s(raw);
    cv_free_string(raw);
    if (s.rfind("ERROR:", 0) == 0) {
        throw std::runtime_error(s);
    }
    return s;
}

struct CKeys {
    std::string pub, sec;
};

inline CKeys cKeypair()
{
    const auto j = nlohmann::json::parse(take(cv_generate_keypair()));
    return {j["public_key"], j["secret_key"]};
}

struct CIdentity {
    std::string xPub, xSec, edPub, edSec;
};

inline CIdentity cIdentity()
{
    const auto j = nlohmann::json::parse(take(cv_generate_identity()));
    return {j["x25519_public"], j["x25519_secret"], j["ed25519_public"], j["ed25519_secret"]};
}

// Both ends of a fresh session, through the C interface.
struct CSession {
    std::string alice, bob;
};

inline CSession cSession()
{
    const CIdentity a = cIdentity(), b = cIdentity();
    const CKeys spk = cKeypair();
    const auto init = nlohmann::json::parse(
        take(cv_x3dh_initiate(a.xSec.c_str(), a.xPub.c_str(), b.xPub.c_str(), spk.pub.c_str(), nullptr)));
    const std::string bobSecret = take(cv_x3dh_respond(b.xSec.c_str(), spk.sec.c_str(), nullptr, a.xPub.c_str(),
                                                       init["ephemeral_public"].get<std::string>().c_str()));
    return {take(cv_ratchet_init(init["shared_secret"].get<std::string>().c_str(), 1)),
            take(cv_ratchet_init(bobSecret.c_str(), 0))};
}

inline simdjson::ondemand::parser &jsonParser()
{
    static simdjson::ondemand::parser parser;
    return parser;
}

// The "header_key" of a message text, as the receiver reads it before the DH step.
inline std::string headerKeyOf(std::string_view message)
{
    const simdjson::padded_string padded(message);
    auto doc = jsonParser().iterate(padded);
    return std::string(doc["header_key"].get_string().value());
}

// The text of an object member (simdjson throws if it is not an object).
inline std::string objectText(simdjson::simdjson_result<simdjson::ondemand::value> member)
{
    simdjson::ondemand::object object = member.get_object();
    return std::string(object.raw_json().value());
}

// One message from `from` to `to` through the C interface, as the client does
// it: encrypt, split the result, step with the header key, decrypt. Results are
// split with simdjson, which hands out the members' own text, as the facade does.
inline void cRound(std::string &from, std::string &to, const std::string &plaintext)
{
    std::string message;
    {
        const simdjson::padded_string enc(take(cv_ratchet_encrypt(from.c_str(), plaintext.c_str(), "")));
        auto doc = jsonParser().iterate(enc);
        from = objectText(doc["state"]);
        message = objectText(doc["message"]);
    }
    to = take(cv_ratchet_dh_step(to.c_str(), headerKeyOf(message).c_str(), 0));
    const simdjson::padded_string dec(take(cv_ratchet_decrypt(to.c_str(), message.c_str())));
    auto doc = jsonParser().iterate(dec);
    to = objectText(doc["state"]);
    if (doc["plaintext"].get_string().value().size() != plaintext.size()) {
        throw std::runtime_error("round trip mismatch");
    }
}

} // namespace bench
