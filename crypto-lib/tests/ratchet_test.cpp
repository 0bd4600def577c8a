// X3DH and Double Ratchet conversations through the C interface, received the way the client does:
// cv_ratchet_dh_step with the message's "header_key" (result always kept), then cv_ratchet_decrypt.
#include "cv_call.hpp"

#include <algorithm>
#include <random>

using namespace cvtest;

namespace {

// One side of a conversation: identity holds the JSON from cv_generate_identity, and state holds
// the ratchet state text, which send and receive overwrite after each successful library call so
// that the next call continues the session.
struct Party {
    ordered_json identity;
    std::string state;
    std::string x_pk() const { return identity["x25519_public"]; }
    std::string x_sk() const { return identity["x25519_secret"]; }
};

// The initiator half stays parsed because callers read its shared_secret and ephemeral_public
// members. The responder half is the raw text that goes straight to cv_ratchet_init.
struct X3dh {
    ordered_json initiator; // {"shared_secret", "ephemeral_public"}
    std::string responder;  // the responder's shared-secret text
};

// New signed and one-time pre-key pairs are generated on every call, so two runs never share
// pre-keys; the one-time pair is made even when it goes unused. With responder_uses_it false, the
// initiator gets the one-time public key while the responder gets nullptr, which produces the
// mismatch case.
X3dh run_x3dh(const Party &a, const Party &b, bool with_one_time_pre_key, bool responder_uses_it = true)
{
    const ordered_json spk = take_json(cv_generate_keypair());
    const ordered_json opk = take_json(cv_generate_keypair());
    const std::string spk_pk = spk["public_key"], spk_sk = spk["secret_key"];
    const std::string opk_pk = opk["public_key"], opk_sk = opk["secret_key"];
    X3dh r;
    r.initiator =
        take_json(cv_x3dh_initiate(a.x_sk().c_str(), a.x_pk().c_str(), b.x_pk().c_str(), spk_pk.c_str(),
                                   with_one_time_pre_key ? opk_pk.c_str() : nullptr));
    // The ephemeral public key is the only value carried from the initiator's result into the
    // responder's call.
    const std::string eph = r.initiator["ephemeral_public"];
    r.responder = take(cv_x3dh_respond(b.x_sk().c_str(), spk_sk.c_str(),
                                       with_one_time_pre_key && responder_uses_it ? opk_sk.c_str() : nullptr,
                                       a.x_pk().c_str(), eph.c_str()));
    return r;
}

// Encrypts with the party's current state and checks that the result has only the members state
// and message. It then stores the new state and returns the message as compact JSON text. The
// default associated data is the empty text.
std::string send(Party &p, const std::string &text, const char *ad = "")
{
    const ordered_json r = take_json(cv_ratchet_encrypt(p.state.c_str(), text.c_str(), ad));
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"state", "message"}));
    p.state = r["state"].dump();
    return r["message"].dump();
}

// Plaintext, or the ERROR text (the state the client holds after dh_step is kept either way).
std::string receive(Party &p, const std::string &message)
{
    // Parsing without exceptions turns non-JSON input into a discarded value. That skips the step
    // and leaves the error to cv_ratchet_decrypt.
    const ordered_json m = ordered_json::parse(message, nullptr, false);
    if (m.is_object() && m.contains("header_key") && m["header_key"].is_string()) {
        const std::string key = m["header_key"];
        // A successful step result replaces the state before decryption is tried, so a later
        // decryption error still leaves the stepped state in place. A step error returns at once
        // with the state untouched.
        const std::string stepped = take(cv_ratchet_dh_step(p.state.c_str(), key.c_str(), 0));
        if (is_error(stepped))
            return stepped;
        p.state = stepped;
    }
    const std::string r = take(cv_ratchet_decrypt(p.state.c_str(), message.c_str()));
    if (is_error(r))
        return r;
    // Here r is not an error, so it is parsed as JSON without the no-throw flag.
    const ordered_json j = ordered_json::parse(r);
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"state", "plaintext"}));
    p.state = j["state"].dump();
    return j["plaintext"];
}

// An existing member keeps its place because ordered_json preserves insertion order; a new key is
// added last. The result is compact JSON.
std::string with_field(const std::string &message, const char *key, const ordered_json &value)
{
    ordered_json m = ordered_json::parse(message);
    m[key] = value;
    return m.dump();
}

// The first digit becomes '1' if it is '0' and '0' otherwise, so the result always differs: "ab"
// becomes "0b" and "0b" becomes "1b". The input must not be empty.
std::string flip_hex(std::string s)
{
    s[0] = s[0] == '0' ? '1' : '0';
    return s;
}

// Both parties get new identities and an X3DH run that uses a one-time pre-key. Role flag 1 goes
// with the initiator's text and 0 with the responder's.
void start_session(Party &alice, Party &bob)
{
    alice.identity = take_json(cv_generate_identity());
    bob.identity = take_json(cv_generate_identity());
    const X3dh x = run_x3dh(alice, bob, true);
    alice.state = take(cv_ratchet_init(std::string(x.initiator["shared_secret"]).c_str(), 1));
    bob.state = take(cv_ratchet_init(x.responder.c_str(), 0));
    ASSERT_FALSE(is_error(alice.state)) << alice.state;
    ASSERT_FALSE(is_error(bob.state)) << bob.state;
}

// Each test starts from a new session made in SetUp. At that point Bob cannot send until he has
// received from Alice, which is why most tests call exchange first.
struct Conversation : ::testing::Test {
    Party alice, bob;
    void SetUp() override { start_session(alice, bob); }
    // Each side sends one message that the other receives, so both have a sending chain.
    void exchange()
    {
        ASSERT_EQ(receive(bob, send(alice, "ping")), "ping");
        ASSERT_EQ(receive(alice, send(bob, "pong")), "pong");
    }
};

} // namespace

TEST(X3dh, BothSidesAgreeWithAndWithoutOneTimePreKey)
{
    // The identities are made once and reused for both loop passes, while each run_x3dh call still
    // makes new pre-keys.
    Party a, b;
    a.identity = take_json(cv_generate_identity());
    b.identity = take_json(cv_generate_identity());
    for (const bool opk : {true, false}) {
        SCOPED_TRACE(opk ? "with one-time pre-key" : "without one-time pre-key");
        const X3dh x = run_x3dh(a, b, opk);
        EXPECT_EQ(keys_of(x.initiator), (std::vector<std::string>{"shared_secret", "ephemeral_public"}));
        // The ephemeral key, and sk below, are 64 lower-case hex digits, that is 32 bytes.
        EXPECT_TRUE(is_lower_hex(x.initiator["ephemeral_public"], 64));
        // shared_secret is a JSON text nested as a string, so it is parsed a second time. The
        // responder's text has the same members plus spk_secret.
        const ordered_json i = ordered_json::parse(std::string(x.initiator["shared_secret"]));
        const ordered_json r = ordered_json::parse(x.responder);
        EXPECT_EQ(keys_of(i), (std::vector<std::string>{"v", "sk", "ad", "spk"}));
        EXPECT_EQ(keys_of(r), (std::vector<std::string>{"v", "sk", "ad", "spk", "spk_secret"}));
        EXPECT_TRUE(is_lower_hex(i["sk"], 64));
        EXPECT_EQ(i["sk"], r["sk"]);
        // ad is the initiator's X25519 public hex followed by the responder's, 64 + 64 digits.
        EXPECT_EQ(i["ad"], a.x_pk() + b.x_pk());
        EXPECT_EQ(r["ad"], i["ad"]);
        EXPECT_EQ(r["spk"], i["spk"]);
    }
    // The responder must use the one-time pre-key the initiator used.
    const X3dh mismatch = run_x3dh(a, b, true, false);
    // Only the initiator mixes in the one-time key here, so the two sk values must differ.
    EXPECT_NE(ordered_json::parse(std::string(mismatch.initiator["shared_secret"]))["sk"],
              ordered_json::parse(mismatch.responder)["sk"]);
}

TEST(X3dh, RefusesInconsistentOrSmallOrderKeys)
{
    const ordered_json a = take_json(cv_generate_identity()), b = take_json(cv_generate_identity());
    const std::string a_sk = a["x25519_secret"], a_pk = a["x25519_public"], b_pk = b["x25519_public"],
                      b_sk = b["x25519_secret"];
    // The 64-digit zero text goes into one key position per call: the responder's identity key,
    // the signed pre-key, the one-time pre-key, and, in the respond call, the initiator's
    // ephemeral key.
    const std::string zero(64, '0');
    // Passing b_pk as the initiator's own public key makes it disagree with a_sk, and that alone
    // must be refused.
    EXPECT_TRUE(
        is_error(take(cv_x3dh_initiate(a_sk.c_str(), b_pk.c_str(), b_pk.c_str(), b_pk.c_str(), nullptr))));
    EXPECT_TRUE(
        is_error(take(cv_x3dh_initiate(a_sk.c_str(), a_pk.c_str(), zero.c_str(), b_pk.c_str(), nullptr))));
    EXPECT_TRUE(
        is_error(take(cv_x3dh_initiate(a_sk.c_str(), a_pk.c_str(), b_pk.c_str(), zero.c_str(), nullptr))));
    EXPECT_TRUE(is_error(
        take(cv_x3dh_initiate(a_sk.c_str(), a_pk.c_str(), b_pk.c_str(), b_pk.c_str(), zero.c_str()))));
    EXPECT_TRUE(
        is_error(take(cv_x3dh_respond(b_sk.c_str(), b_sk.c_str(), nullptr, a_pk.c_str(), zero.c_str()))));
}

TEST_F(Conversation, RatchetInitChecksRoleAndFlag)
{
    // A separate pair is used so that the fixture's Bob stays exactly as SetUp left him for the
    // encrypt check at the end.
    Party a, b;
    a.identity = take_json(cv_generate_identity());
    b.identity = take_json(cv_generate_identity());
    const X3dh x = run_x3dh(a, b, false);
    const std::string initiator_text = x.initiator["shared_secret"];
    // The flag must match the role carried by the text: initiator text with 0 and responder text
    // with 1 fail, and so do flags 2 and -1.
    EXPECT_TRUE(is_error(take(cv_ratchet_init(initiator_text.c_str(), 0))));
    EXPECT_TRUE(is_error(take(cv_ratchet_init(x.responder.c_str(), 1))));
    EXPECT_TRUE(is_error(take(cv_ratchet_init(initiator_text.c_str(), 2))));
    EXPECT_TRUE(is_error(take(cv_ratchet_init(initiator_text.c_str(), -1))));

    // The responder cannot send before the initiator's first message arrives.
    EXPECT_TRUE(is_error(take(cv_ratchet_encrypt(bob.state.c_str(), "too early", ""))));
}

TEST_F(Conversation, InitiatorRefusesMessagesBeforeTheResponderAnswers)
{
    // Before the first answer the initiator's peer key is the signed pre-key, which has no receiving chain.
    const std::string spk = ordered_json::parse(alice.state)["dhr"];
    // Alice's own first message serves as a well-formed template; only its header_key and n are
    // replaced.
    const std::string own = send(alice, "hello");
    for (const int n : {0, 1}) {
        const std::string forged = with_field(with_field(own, "header_key", spk), "n", n);
        const std::string before = alice.state;
        EXPECT_TRUE(is_error(receive(alice, forged)));
        // receive keeps any successful step result, so an unchanged state shows that neither the
        // step nor the decryption altered Alice's session.
        EXPECT_EQ(alice.state, before);
    }
    // The genuine message still decrypts for Bob after the forged attempts on Alice.
    EXPECT_EQ(receive(bob, own), "hello");
}

TEST_F(Conversation, PingPongWithMessageFormat)
{
    std::vector<std::string> ids;
    for (int i = 0; i < 10; ++i) {
        // Even i sends from Alice and odd i from Bob, so every send follows a receive of the other
        // side's message.
        Party &from = i % 2 ? bob : alice;
        Party &to = i % 2 ? alice : bob;
        // The check mark puts multi-byte UTF-8 into every plaintext.
        const std::string text = "message " + std::to_string(i) + " ✓";
        const std::string msg = send(from, text);
        const ordered_json m = ordered_json::parse(msg);
        EXPECT_EQ(keys_of(m),
                  (std::vector<std::string>{"id", "header_key", "pn", "n", "nonce", "ciphertext"}));
        // 32 hex digits are 16 bytes; the 48-digit nonce is 24 bytes.
        EXPECT_TRUE(is_lower_hex(m["id"], 32));
        EXPECT_TRUE(is_lower_hex(m["nonce"], 48));
        EXPECT_EQ(m["header_key"], ordered_json::parse(from.state)["dhs_public"]);
        // n is expected to be 0 on every message, since each sender has just received from the
        // other side.
        EXPECT_EQ(m["n"], 0);
        ids.push_back(m["id"]);
        EXPECT_EQ(receive(to, msg), text);
    }
    std::sort(ids.begin(), ids.end());
    // After sorting, std::unique returns end only when no two adjacent ids are equal, which means
    // all ids differ.
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

TEST_F(Conversation, LongOneWayRunInOrder)
{
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(receive(bob, send(alice, std::to_string(i))), std::to_string(i));
    // In-order delivery never leaves a skipped key behind.
    EXPECT_EQ(ordered_json::parse(bob.state)["skipped"].size(), 0u);
    EXPECT_EQ(receive(alice, send(bob, "done")), "done");
}

TEST_F(Conversation, ShuffledDeliveryAndALostMessage)
{
    exchange();
    std::vector<std::pair<std::string, std::string>> sent;
    for (int i = 0; i < 60; ++i)
        sent.emplace_back(std::to_string(i), send(alice, std::to_string(i)));
    // Index 17 holds the message with text "17". It is removed before shuffling and so is never
    // delivered.
    sent.erase(sent.begin() + 17); // lost on the way
    // The fixed seed gives the same delivery order on every run.
    std::shuffle(sent.begin(), sent.end(), std::mt19937(7));
    // When a later counter arrives first, Bob has to store the keys of the earlier messages, and
    // those keys are used up when the messages come. Only the removed message's key stays.
    for (const auto &[text, msg] : sent)
        EXPECT_EQ(receive(bob, msg), text);
    EXPECT_EQ(ordered_json::parse(bob.state)["skipped"].size(), 1u); // the lost one's key
    exchange();
}

TEST_F(Conversation, LateMessagesFromEarlierChainsStillDecrypt)
{
    exchange();
    // All three are sent before Bob answers.
    const std::string a0 = send(alice, "a0"), a1 = send(alice, "a1"), a2 = send(alice, "a2");
    ASSERT_EQ(receive(bob, a0), "a0");
    ASSERT_EQ(receive(alice, send(bob, "b0")), "b0");
    const std::string a3 = send(alice, "a3"); // a new sending chain
    const std::string b1 = send(bob, "b1");
    ASSERT_EQ(receive(alice, b1), "b1");
    const std::string a4 = send(alice, "a4"); // and another one
    // a4 reaches Bob before a1, a2 and a3, so their keys have to be kept as skipped for the
    // mixed-order deliveries that follow.
    EXPECT_EQ(receive(bob, a4), "a4");
    EXPECT_EQ(receive(bob, a2), "a2");
    EXPECT_EQ(receive(bob, a3), "a3");
    EXPECT_EQ(receive(bob, a1), "a1");
    exchange();
}

TEST_F(Conversation, ReplayedMessagesAreRefused)
{
    exchange();
    const std::string m0 = send(alice, "once"), m1 = send(alice, "late"), m2 = send(alice, "last");
    ASSERT_EQ(receive(bob, m0), "once");
    // Delivering m2 before m1 makes m1 go through the skipped-key path.
    ASSERT_EQ(receive(bob, m2), "last"); // m1's key is kept as skipped
    ASSERT_EQ(receive(bob, m1), "late"); // and deleted once used
    // None of the three may decrypt a second time, whichever path it first took.
    for (const std::string &m : {m0, m1, m2})
        EXPECT_TRUE(is_error(receive(bob, m)));
    exchange();
}

TEST_F(Conversation, TamperedOrForeignMessagesFailAndLeaveTheSessionUsable)
{
    exchange();
    const std::string genuine = send(alice, "genuine");
    const ordered_json m = ordered_json::parse(genuine);
    // Each entry is named after the member it changes. id, header_key and nonce get one hex digit
    // changed, pn and n are raised by one, and an ad member "00" is added to a message sent with
    // empty associated data.
    std::vector<std::pair<std::string, std::string>> bad = {
        {"id", with_field(genuine, "id", flip_hex(m["id"]))},
        {"header_key", with_field(genuine, "header_key", flip_hex(m["header_key"]))},
        {"pn", with_field(genuine, "pn", m["pn"].get<int>() + 1)},
        {"n", with_field(genuine, "n", m["n"].get<int>() + 1)},
        {"nonce", with_field(genuine, "nonce", flip_hex(m["nonce"]))},
        {"ad", with_field(genuine, "ad", "00")},
    };
    const std::string ct = m["ciphertext"];
    // There is one variant per ciphertext byte: i steps over pairs of hex digits and sets the
    // byte's first digit to 'f', or to 'e' if it already is 'f'.
    for (std::size_t i = 0; i < ct.size(); i += 2) {
        std::string t = ct;
        t[i] = t[i] == 'f' ? 'e' : 'f';
        bad.emplace_back("ciphertext byte " + std::to_string(i / 2), with_field(genuine, "ciphertext", t));
    }
    // A message of another session.
    Party other_alice, other_bob;
    // A second, unrelated session supplies a well-formed message with the same plaintext.
    start_session(other_alice, other_bob);
    bad.emplace_back("foreign", send(other_alice, "genuine"));

    for (const auto &[what, msg] : bad) {
        // Every variant starts from the same state. Since receive keeps any successful step
        // result, an equal state afterwards means neither the step nor the decryption changed
        // Bob's session.
        const std::string before = bob.state;
        EXPECT_TRUE(is_error(receive(bob, msg))) << what;
        EXPECT_EQ(bob.state, before) << what;
    }
    EXPECT_EQ(receive(bob, genuine), "genuine");
    exchange();
}

TEST_F(Conversation, ForgedHeaderKeyChangesNothing)
{
    exchange();
    // The public key of a new key pair is one Bob has never received.
    const std::string forged = take_json(cv_generate_keypair())["public_key"];
    const std::string before = bob.state;
    // Stepping with an unknown key under flag 0 gives back the state text unchanged, and so does
    // stepping with the current dhr.
    EXPECT_EQ(take(cv_ratchet_dh_step(bob.state.c_str(), forged.c_str(), 0)), before);
    const std::string known = ordered_json::parse(bob.state)["dhr"];
    EXPECT_EQ(take(cv_ratchet_dh_step(bob.state.c_str(), known.c_str(), 0)), before);
    EXPECT_TRUE(is_error(take(cv_ratchet_dh_step(bob.state.c_str(), known.c_str(), 1))));

    // A message under a forged key, well-formed and with plausible counters, fails; genuine ones follow.
    const std::string genuine = send(alice, "still here");
    // The forged copy keeps the genuine body but names the new key and claims pn 1.
    const std::string fake = with_field(with_field(genuine, "header_key", forged), "pn", 1);
    EXPECT_TRUE(is_error(receive(bob, fake)));
    EXPECT_EQ(receive(bob, genuine), "still here");
    exchange();
}

TEST_F(Conversation, StateSurvivesReencodingByAnotherJsonWriter)
{
    exchange();
    const ordered_json state = ordered_json::parse(alice.state);
    // This is the member list and order of a state as the library writes it.
    EXPECT_EQ(keys_of(state), (std::vector<std::string>{"v", "ad", "dhs_public", "dhs_secret", "dhr", "rk",
                                                        "cks", "ckr", "ns", "nr", "pn", "skipped"}));
    // Keys sorted, pretty-printed (as a different JSON library may write it), counters as floats.
    nlohmann::json sorted = nlohmann::json::parse(alice.state);
    // nlohmann::json holds its keys sorted, dump(2) indents by two spaces, and the double is
    // printed with a fractional part.
    sorted["ns"] = static_cast<double>(sorted["ns"].get<int>());
    alice.state = sorted.dump(2);
    const std::string msg = send(alice, "after re-encoding");
    // The message is reprinted with four-space indentation before Bob reads it.
    EXPECT_EQ(receive(bob, nlohmann::json::parse(msg).dump(4)), "after re-encoding");
}

TEST_F(Conversation, AssociatedDataIsCarriedAndBound)
{
    const std::string msg = send(alice, "with ad", "context");
    // The message carries an ad member holding the hex text expected for "context".
    EXPECT_EQ(ordered_json::parse(msg)["ad"], "636f6e74657874");
    // The tampered attempt runs on a copy, so any step result it keeps cannot reach the real Bob.
    Party copy = bob;
    EXPECT_TRUE(is_error(receive(copy, with_field(msg, "ad", "636f6e74657875"))));
    EXPECT_EQ(receive(bob, msg), "with ad");
}

TEST_F(Conversation, SkippingIsBoundedPerChainAndInTotal)
{
    exchange();
    // One chain: skipping exactly 1000 keys is allowed, 1001 is not.
    std::vector<std::string> chain1;
    for (int i = 0; i < 1002; ++i)
        chain1.push_back(send(alice, "c1-" + std::to_string(i)));
    const std::string before = bob.state;
    // Reaching n = 1001 from n = 0 would store keys 0 to 1000, that is 1001 keys, so the message
    // is refused and the state kept.
    EXPECT_TRUE(is_error(receive(bob, chain1[1001])));
    EXPECT_EQ(bob.state, before);
    // n = 1000 stores exactly keys 0 to 999.
    ASSERT_EQ(receive(bob, chain1[1000]), "c1-1000");
    EXPECT_EQ(ordered_json::parse(bob.state)["skipped"].size(), 1000u);

    // The next chain skips the rest of chain 1 (c1-1001) and 1000 keys of its own: 2001 keys, so the
    // oldest (c1-0) is dropped. A third chain skips one more and drops c1-1.
    ASSERT_EQ(receive(alice, send(bob, "next")), "next");
    std::vector<std::string> chain2;
    for (int i = 0; i < 1001; ++i)
        chain2.push_back(send(alice, "c2-" + std::to_string(i)));
    ASSERT_EQ(receive(bob, chain2[1000]), "c2-1000");
    // 1000 stored keys, plus c1-1001, plus c2-0 to c2-999 make 2001, one over the total bound, so
    // the count stays at 2000.
    EXPECT_EQ(ordered_json::parse(bob.state)["skipped"].size(), 2000u);
    ASSERT_EQ(receive(alice, send(bob, "next")), "next");
    const std::string c3a = send(alice, "c3-0");
    const std::string c3b = send(alice, "c3-1");
    ASSERT_EQ(receive(bob, c3b), "c3-1");
    // Skipping c3-0 adds one key and drops the oldest, so the count stays at 2000.
    EXPECT_EQ(ordered_json::parse(bob.state)["skipped"].size(), 2000u);

    EXPECT_TRUE(is_error(receive(bob, chain1[0])));
    EXPECT_TRUE(is_error(receive(bob, chain1[1])));
    // These messages come from all three chains and their keys survived the pruning, so each must
    // still decrypt.
    const std::vector<std::pair<std::string, std::string>> kept = {{chain1[2], "c1-2"},
                                                                   {chain1[1001], "c1-1001"},
                                                                   {chain2[0], "c2-0"},
                                                                   {chain2[999], "c2-999"},
                                                                   {c3a, "c3-0"}};
    for (const auto &[msg, text] : kept)
        EXPECT_EQ(receive(bob, msg), text);
}
