#pragma once
// The same handful of operations, once straight through the C interface and
// once through the client's facade, so the two can be timed side by side.

#include "corvane_crypto.h"
#include "crypto/CryptoFFI.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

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

// One message from `from` to `to` through the C interface, as the client does
// it: encrypt, split the result, step with the header key, decrypt.
inline void cRound(std::string &from, std::string &to, const std::string &plaintext)
{
    const auto enc = nlohmann::ordered_json::parse(take(cv_ratchet_encrypt(from.c_str(), plaintext.c_str(), "")));
    from = enc["state"].dump();
    const std::string message = enc["message"].dump();
    const std::string header = enc["message"]["header_key"];
    to = take(cv_ratchet_dh_step(to.c_str(), header.c_str(), 0));
    const auto dec = nlohmann::ordered_json::parse(take(cv_ratchet_decrypt(to.c_str(), message.c_str())));
    to = dec["state"].dump();
    if (dec["plaintext"].get_ref<const std::string &>().size() != plaintext.size()) {
        throw std::runtime_error("round trip mismatch");
    }
}

} // namespace bench
