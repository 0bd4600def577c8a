// Hostile input into every export: NULLs, bad hex, truncated and reshaped JSON, random bytes.
// Nothing may crash; inputs that cannot be valid must give an "ERROR:" result that quotes no secret.
#include "cv_call.hpp"

#include <functional>
#include <random>

using namespace cvtest;

namespace {

// The kind decides what a broken value must produce. Any malformed Key, Json or Optional value
// must give an error, and a malformed Signature must give "false". The two text kinds are only run
// to show nothing crashes, and Password arguments are never replaced.
enum class Kind {
    Key,        // exact-length hex
    Json,       // a JSON object
    FreeText,   // any text is acceptable
    TextOrNull, // any text, or NULL for none
    Password,   // any text; each call runs Argon2id, so it is not fuzzed
    Optional,   // hex key or NULL
    Signature   // malformed answers "false"
};

// Pairs a kind with a value known to work, so a call can replace the argument at one position and
// keep all the others valid.
struct Arg {
    Kind kind;
    std::string valid;
};

// The args are listed in call order. call passes them to the C function and fills in any
// non-string parameters itself (the counts and flags 2, 1 and 0).
struct Export {
    const char *name;
    std::vector<Arg> args;
    std::function<char *(const std::vector<const char *> &)> call;
};

struct HostileInput : ::testing::Test {
    std::vector<Export> exports;
    std::vector<std::string> secrets; // must never appear in an error message

    // Builds a working session to get valid values: two identities, a signed pre-key, an X3DH
    // start with no one-time key, a ratchet state after one encryption, the responder's state, an
    // envelope, a phrase and a signature. Each valid argument is therefore the output of a
    // successful call.
    void SetUp() override
    {
        const ordered_json a = take_json(cv_generate_identity()), b = take_json(cv_generate_identity());
        const ordered_json spk = take_json(cv_generate_keypair());
        const std::string a_x_sk = a["x25519_secret"], a_x_pk = a["x25519_public"],
                          a_ed_sk = a["ed25519_secret"], a_ed_pk = a["ed25519_public"],
                          b_x_sk = b["x25519_secret"], b_x_pk = b["x25519_public"],
                          spk_sk = spk["secret_key"], spk_pk = spk["public_key"];
        const ordered_json init = take_json(
            cv_x3dh_initiate(a_x_sk.c_str(), a_x_pk.c_str(), b_x_pk.c_str(), spk_pk.c_str(), nullptr));
        const std::string shared = init["shared_secret"], eph = init["ephemeral_public"];
        const std::string state = take(cv_ratchet_init(shared.c_str(), 1));
        const ordered_json enc = take_json(cv_ratchet_encrypt(state.c_str(), "hi", ""));
        // The state and message objects are turned back into text, because they are passed as JSON
        // string arguments.
        const std::string next_state = enc["state"].dump(), message = enc["message"].dump();
        const std::string responder =
            take(cv_x3dh_respond(b_x_sk.c_str(), spk_sk.c_str(), nullptr, a_x_pk.c_str(), eph.c_str()));
        const std::string bob_state = take(cv_ratchet_init(responder.c_str(), 0));
        const std::string dh = take(cv_shared_secret(a_x_sk.c_str(), b_x_pk.c_str()));
        const std::string envelope = take(cv_encrypt(dh.c_str(), a_x_pk.c_str(), "hi"));
        // Wraps the words array in an object with a "words" member, the shape that
        // cv_recover_from_mnemonic reads.
        const std::string words =
            ordered_json{{"words", take_json(cv_derive_mnemonic(a_x_sk.c_str(), a_ed_sk.c_str()))["words"]}}
                .dump();
        const std::string sig = take(cv_sign("hi", a_ed_sk.c_str()));
        // Lists every secret key, the DH output, and the "sk" member parsed from the X3DH
        // shared-secret JSON. An error text that contains any of them fails the test.
        secrets = {a_x_sk, a_ed_sk, b_x_sk, spk_sk, dh, ordered_json::parse(shared)["sk"]};

        using V = const std::vector<const char *> &;
        // Optional slots get a real pre-key as their valid value, so the baseline call uses a
        // one-time key while NULL is also tried there. The sender key of cv_encrypt is FreeText,
        // so malformed values in that slot need not fail.
        exports = {
            {"cv_shared_secret",
             {{Kind::Key, a_x_sk}, {Kind::Key, b_x_pk}},
             [](V v) { return cv_shared_secret(v[0], v[1]); }},
            {"cv_encrypt",
             {{Kind::Key, dh}, {Kind::FreeText, a_x_pk}, {Kind::FreeText, "hi"}},
             [](V v) { return cv_encrypt(v[0], v[1], v[2]); }},
            {"cv_decrypt",
             {{Kind::Key, dh}, {Kind::Json, envelope}},
             [](V v) { return cv_decrypt(v[0], v[1]); }},
            {"cv_sign",
             {{Kind::FreeText, "hi"}, {Kind::Key, a_ed_sk}},
             [](V v) { return cv_sign(v[0], v[1]); }},
            {"cv_verify",
             {{Kind::FreeText, "hi"}, {Kind::Signature, sig}, {Kind::Key, a_ed_pk}},
             [](V v) { return cv_verify(v[0], v[1], v[2]); }},
            {"cv_generate_prekey_bundle",
             {{Kind::Key, a_x_pk}, {Kind::Key, a_ed_sk}},
             [](V v) { return cv_generate_prekey_bundle(v[0], v[1], 2); }},
            {"cv_x3dh_initiate",
             {{Kind::Key, a_x_sk},
              {Kind::Key, a_x_pk},
              {Kind::Key, b_x_pk},
              {Kind::Key, spk_pk},
              {Kind::Optional, spk_pk}},
             [](V v) { return cv_x3dh_initiate(v[0], v[1], v[2], v[3], v[4]); }},
            {"cv_x3dh_respond",
             {{Kind::Key, b_x_sk},
              {Kind::Key, spk_sk},
              {Kind::Optional, spk_sk},
              {Kind::Key, a_x_pk},
              {Kind::Key, eph}},
             [](V v) { return cv_x3dh_respond(v[0], v[1], v[2], v[3], v[4]); }},
            {"cv_ratchet_init", {{Kind::Json, shared}}, [](V v) { return cv_ratchet_init(v[0], 1); }},
            {"cv_ratchet_dh_step",
             {{Kind::Json, next_state}, {Kind::Key, spk_pk}},
             [](V v) { return cv_ratchet_dh_step(v[0], v[1], 0); }},
            {"cv_ratchet_encrypt",
             {{Kind::Json, next_state}, {Kind::FreeText, "hi"}, {Kind::TextOrNull, ""}},
             [](V v) { return cv_ratchet_encrypt(v[0], v[1], v[2]); }},
            {"cv_ratchet_decrypt",
             {{Kind::Json, bob_state}, {Kind::Json, message}},
             [](V v) { return cv_ratchet_decrypt(v[0], v[1]); }},
            {"cv_derive_mnemonic",
             {{Kind::Key, a_x_sk}, {Kind::Key, a_ed_sk}},
             [](V v) { return cv_derive_mnemonic(v[0], v[1]); }},
            {"cv_recover_from_mnemonic",
             {{Kind::Json, words}, {Kind::Password, "pw"}},
             [](V v) { return cv_recover_from_mnemonic(v[0], v[1]); }},
            {"cv_derive_public_keys",
             {{Kind::Key, a_x_sk}, {Kind::Key, a_ed_sk}},
             [](V v) { return cv_derive_public_keys(v[0], v[1]); }},
        };
    }

    // Calls `e` with argument `pos` replaced; returns the result text.
    std::string call_with(const Export &e, std::size_t pos, const char *value)
    {
        // Starts from every valid value. The pointers refer to strings held in e.args, which
        // outlive the call.
        std::vector<const char *> v;
        for (const Arg &a : e.args)
            v.push_back(a.valid.c_str());
        // Only position pos changes, and value may be nullptr.
        v[pos] = value;
        return take(e.call(v));
    }

    void expect_error(const Export &e, std::size_t pos, const std::string &r, const std::string &what)
    {
        // The result is cut to 120 characters in the message so that a long echoed input does not
        // flood the log.
        EXPECT_TRUE(is_error(r)) << e.name << " arg " << pos << " " << what << " -> " << r.substr(0, 120);
        // Each secret is searched for as a substring, so quoting a key anywhere in the text fails.
        for (const std::string &s : secrets)
            EXPECT_EQ(r.find(s), std::string::npos) << e.name << ": leaks a secret";
    }
};

// Ways to break a JSON object field by field ("timestamp" of an envelope is not authenticated).
std::vector<std::string> reshaped(const std::string &valid)
{
    // For each top-level member except timestamp, this makes six replacement values of the wrong
    // type or size, plus one copy with the member removed. That is 7 texts per member. For
    // example, an envelope with 5 members, one of them timestamp, gives 4 × 7 = 28 texts.
    std::vector<std::string> out;
    const ordered_json j = ordered_json::parse(valid);
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (it.key() == "timestamp")
            continue;
        for (const ordered_json &bad :
             {ordered_json::object(), ordered_json(-1), ordered_json(1.5), ordered_json("zz"),
              ordered_json(std::string(5000, 'a')), ordered_json::array({ordered_json::object()})}) {
            ordered_json m = j;
            m[it.key()] = bad;
            out.push_back(m.dump());
        }
        ordered_json without = j;
        without.erase(it.key());
        out.push_back(without.dump());
    }
    return out;
}

} // namespace

TEST_F(HostileInput, ValidArgumentsWork)
{
    for (const Export &e : exports) {
        std::vector<const char *> v;
        for (const Arg &a : e.args)
            v.push_back(a.valid.c_str());
        // Baseline: with every argument valid, each export must succeed. This way an error in the
        // later tests comes from the one altered argument.
        EXPECT_FALSE(is_error(take(e.call(v)))) << e.name;
    }
}

TEST_F(HostileInput, MalformedArgumentsGiveErrors)
{
    // 100000 nested brackets, and 100000 unclosed braces in the list below, test how deeply a
    // parser recurses on input it must refuse.
    const std::string deep_array = std::string(100000, '[') + std::string(100000, ']');
    // Besides plain garbage, this includes near-misses on a 64-digit hex key: 63 and 65 zeros, 64
    // non-hex letters, and a "0x" prefix.
    const std::vector<std::string> common = {"",
                                             "zz",
                                             "null",
                                             "[]",
                                             "1e999",
                                             "-1",
                                             "\"text\"",
                                             deep_array,
                                             std::string(100000, '{'),
                                             std::string(64, 'g'),
                                             std::string(63, '0'),
                                             std::string(65, '0'),
                                             "0x" + std::string(62, '0'),
                                             "{\"v\":1}"};
    for (const Export &e : exports) {
        for (std::size_t pos = 0; pos < e.args.size(); ++pos) {
            const Arg &arg = e.args[pos];
            if (arg.kind == Kind::Password)
                continue;
            // FreeText and TextOrNull results are not checked, only produced without crashing.
            // Signature results are checked on their own branch below.
            const bool must_fail =
                arg.kind == Kind::Key || arg.kind == Kind::Json || arg.kind == Kind::Optional;

            const std::string on_null = call_with(e, pos, nullptr);
            // NULL is an accepted value for Optional and TextOrNull, so for those kinds the NULL
            // call only has to return.
            if (arg.kind != Kind::Optional && arg.kind != Kind::TextOrNull)
                expect_error(e, pos, on_null, "NULL");

            std::vector<std::string> inputs = common;
            // Adds prefixes of the valid value, stepping by size/40 + 1 so there are at most about
            // 40. For a 64-character key the step is 2, giving lengths 0, 2, … 62: 32 prefixes.
            // The full length is never included.
            for (std::size_t len = 0; len < arg.valid.size(); len += arg.valid.size() / 40 + 1)
                inputs.push_back(arg.valid.substr(0, len));
            if (arg.kind == Kind::Json)
                for (const std::string &r : reshaped(arg.valid))
                    inputs.push_back(r);

            for (const std::string &in : inputs) {
                const std::string r = call_with(e, pos, in.c_str());
                if (must_fail) {
                    expect_error(e, pos, r, in.substr(0, 40));
                } else if (arg.kind == Kind::Signature) {
                    // Any malformed signature must be answered with exactly "false", not with an
                    // error.
                    EXPECT_EQ(r, "false") << e.name;
                }
            }
        }
    }
}

TEST_F(HostileInput, RandomBytesNeverCrash)
{
    // The fixed seed makes the random inputs the same on every run, so a failure can be
    // reproduced.
    std::mt19937 rng(2024);
    // Bytes start at 1 so that no embedded NUL cuts the C string short. Lengths run from 0 to 300.
    std::uniform_int_distribution<int> byte(1, 255), length(0, 300);
    for (const Export &e : exports) {
        for (std::size_t pos = 0; pos < e.args.size(); ++pos) {
            if (e.args[pos].kind == Kind::Password)
                continue;
            for (int i = 0; i < 60; ++i) {
                std::string in(static_cast<std::size_t>(length(rng)), '\0');
                for (char &c : in)
                    c = static_cast<char>(byte(rng));
                // Random bytes or the valid argument with a few bytes replaced.
                std::string mutated = e.args[pos].valid;
                // Overwrites up to three random positions of the valid value. The same position
                // may be hit twice, and an empty valid value is left as it is.
                for (int k = 0; k < 3 && !mutated.empty(); ++k)
                    mutated[static_cast<std::size_t>(rng()) % mutated.size()] = static_cast<char>(byte(rng));
                for (const std::string &s : {in, mutated}) {
                    const std::string r = call_with(e, pos, s.c_str());
                    // Random input may happen to be accepted. Only error results are searched for
                    // secrets.
                    if (!is_error(r))
                        continue;
                    for (const std::string &secret : secrets)
                        EXPECT_EQ(r.find(secret), std::string::npos);
                }
            }
        }
    }
}
