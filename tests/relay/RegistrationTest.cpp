// Trust on first use, identities, request signatures, pre-key bundles and groups.
#include "RelayFixture.h"
#include "protocol/RequestSignature.h"

namespace corvane::relay::test {
namespace {

// Same first 8 characters (so the same user id), different key.
std::string sameIdOtherKey(const std::string &key)
{
    // The last four characters are replaced with "0000", or with "1111" when they are already
    // "0000", so the result always differs from the key. For example, a key ending "ab12" becomes
    // one ending "0000". The key needs at least 60 characters, or substr throws std::out_of_range.
    return key.substr(0, 60) + (key.substr(60) == "0000" ? "1111" : "0000");
}

TEST_F(RelayTest, RegistrationTrustsTheFirstKeyForAUserId)
{
    TestUser legacy = TestUser::make();
    Json first = {{"user_id", legacy.userId}, {"public_key", legacy.x25519}};
    Json takeover = {{"user_id", legacy.userId}, {"public_key", sameIdOtherKey(legacy.x25519)}};

    // The cases run in order against one relay, so the takeover is judged against the key that the
    // first case stored.
    struct Case {
        Json body;
        int status;
    } cases[] = {
        {first, 200},
        {first, 200}, // the same keys again
        {takeover, 409},
        {{{"user_id", "00000000"}, {"public_key", legacy.x25519}}, 400}, // id is not the key's prefix
        {{{"user_id", legacy.userId}, {"public_key", legacy.userId}}, 400}, // not a key
        {{{"user_id", 5}, {"public_key", legacy.x25519}}, 400},
    };
    for (const auto &c : cases) {
        auto result = post(port(), "/register", c.body);
        EXPECT_EQ(result.status, c.status) << c.body.dump() << " -> " << result.body;
        // Only 200 answers carry "ok"; every refusal here carries "error".
        EXPECT_EQ(result.json()["status"], c.status == 200 ? "ok" : "error");
    }

    auto identity = get(port(), "/identity/" + legacy.userId);
    ASSERT_EQ(identity.status, 200);
    // A legacy registration stores only the x25519 key, and the takeover attempt did not replace
    // it. The body is compared byte for byte, so key order and spacing matter too.
    EXPECT_EQ(identity.body, R"({"status":"ok","user_id":")" + legacy.userId + R"(","x25519_public_key":")" +
                                 legacy.x25519 + R"("})");
    auto unknown = get(port(), "/identity/ffffffff");
    // No case above registered this id, so it must be unknown.
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.json()["status"], "error");
}

TEST_F(RelayTest, IdentityRegistrationMustBeSignedByTheKeyItRegisters)
{
    TestUser alice = TestUser::make();
    TestUser mallory = TestUser::make();
    const std::string target = "/register/identity";
    Json body = {{"user_id", alice.userId}, {"x25519_public_key", alice.x25519}, {"ed25519_public_key", alice.ed25519}};
    // Mallory's signing key on Alice's address: the keys are not one identity.
    Json graft = {{"user_id", alice.userId}, {"x25519_public_key", alice.x25519}, {"ed25519_public_key", mallory.ed25519}};

    Headers malloryAsAlice = mallory.sign("POST", target, body.dump());
    // Mallory's valid signature is relabelled with Alice's id, so it cannot verify under the
    // claimed user. The case below, where Mallory signs under her own id, is expected to get 403
    // instead of 401.
    malloryAsAlice[std::string(protocol::kUserHeader)] = alice.userId;

    // The cases share relay state in order. The two "valid" cases come last, so every refusal is
    // tested before Alice's identity exists, and the second one shows a repeat is accepted.
    struct Case {
        const char *what;
        Json body;
        Headers headers;
        int status;
    } cases[] = {
        {"unsigned", body, {}, 401},
        {"signed by another key", body, malloryAsAlice, 401},
        {"signed by another user", body, mallory.sign("POST", target, body.dump()), 403},
        {"signature too old", body, alice.sign("POST", target, body.dump(), 6 * 60 * 1000), 401},
        {"foreign signing key", graft, mallory.sign("POST", target, graft.dump()), 400},
        {"valid", body, alice.sign("POST", target, body.dump()), 200},
        {"valid again", body, alice.sign("POST", target, body.dump()), 200},
    };
    for (const auto &c : cases) {
        auto result = httpRequest(port(), "POST", target, c.body.dump(), c.headers);
        EXPECT_EQ(result.status, c.status) << c.what << ": " << result.body;
    }
    // After all the cases, the stored signing key is Alice's and not the grafted one.
    EXPECT_EQ(get(port(), "/identity/" + alice.userId).json()["ed25519_public_key"], alice.ed25519);

    // Legacy registration under an existing signed identity is re-registration: it needs the signature.
    Json legacy = {{"user_id", alice.userId}, {"public_key", alice.x25519}};
    // Once a signed identity exists, an unsigned legacy post for the same id is refused with 401,
    // and the same body signed by Alice is accepted.
    EXPECT_EQ(post(port(), "/register", legacy).status, 401);
    EXPECT_EQ(signedPost(port(), alice, "/register", legacy).status, 200);

    // A legacy user whose id is taken by another key cannot be upgraded by this identity.
    TestUser bob = TestUser::make();
    // Bob's id is first claimed under a different x25519 key, so his real identity later conflicts
    // with it and gets 409.
    ASSERT_EQ(post(port(), "/register", {{"user_id", bob.userId}, {"public_key", sameIdOtherKey(bob.x25519)}}).status,
              200);
    Json bobIdentity = {{"user_id", bob.userId}, {"x25519_public_key", bob.x25519}, {"ed25519_public_key", bob.ed25519}};
    EXPECT_EQ(signedPost(port(), bob, target, bobIdentity).status, 409);
}

TEST_F(RelayTest, SignedUsersMustSignWhatTheyDo)
{
    TestUser alice = TestUser::make();
    TestUser bob = TestUser::make();
    registerIdentity(port(), alice);
    registerIdentity(port(), bob);

    const std::string body = textMessage(alice, bob, "m1").toJson().dump();
    // A distinct id makes this body differ, so a signature over it cannot cover the body that is
    // sent.
    const std::string otherBody = textMessage(alice, bob, "m2").toJson().dump();
    // Bob, properly signed, posting as if he were Alice.
    const std::string forged = textMessage(alice, bob, "m3").toJson().dump();

    struct Case {
        const char *what;
        std::string body;
        Headers headers;
        int status;
    } cases[] = {
        {"no headers", body, {}, 401},
        {"stale timestamp", body, alice.sign("POST", "/send", body, 6 * 60 * 1000), 401},
        {"timestamp from the future", body, alice.sign("POST", "/send", body, -6 * 60 * 1000), 401},
        {"signature over another body", body, alice.sign("POST", "/send", otherBody), 401},
        {"signature for another path", body, alice.sign("POST", "/ack", body), 401},
        {"someone else's sender key", forged, bob.sign("POST", "/send", forged), 403},
        {"valid", body, alice.sign("POST", "/send", body), 200},
    };
    for (const auto &c : cases) {
        auto result = httpRequest(port(), "POST", "/send", c.body, c.headers);
        EXPECT_EQ(result.status, c.status) << c.what << ": " << result.body;
    }

    // The WebSocket upgrade is authenticated too, and names a challenge of the relay's.
    std::string target = upgradeTarget(port(), bob);
    EXPECT_EQ(upgradeStatus(port(), target), 401);
    EXPECT_EQ(upgradeStatus(port(), target, alice.sign("GET", target, "")), 403);
    EXPECT_EQ(upgradeStatus(port(), "/ws?user_id=" + bob.userId, bob.sign("GET", "/ws?user_id=" + bob.userId, "")),
              401);
    // Unlike the error statuses above, the expected 0 marks the correctly signed upgrade as
    // accepted.
    EXPECT_EQ(upgradeStatus(port(), target, bob.sign("GET", target, "")), 0);
    // Nobody may post to a user the relay has never seen.
    EXPECT_EQ(sendText(alice, TestUser::make(), "m4").status, 404);
}

TEST_F(RelayTest, AnIdWithoutABoundIdentityMayOnlyBindOne)
{
    TestUser bob = TestUser::make();
    registerIdentity(port(), bob);
    TestUser carol = TestUser::make();
    // Carol is registered only through the legacy route, so her id has no signed identity bound to
    // it.
    ASSERT_EQ(post(port(), "/register", {{"user_id", carol.userId}, {"public_key", carol.x25519}}).status, 200);
    const std::string target = "/ws?user_id=" + carol.userId + "&challenge=00";
    const Json upload = {{"user_id", carol.userId}, {"identity_key", carol.ed25519}, {"signed_pre_key", "spk"},
                         {"signed_pre_key_sig", "sig"}, {"one_time_pre_keys", Json::array()}};
    const Json ack = {{"message_id", "m"}, {"receipt_type", "delivered"}, {"sender_pk", bob.userId}};
    protocol::TypingMessage notice;
    notice.to = bob.userId;
    notice.isTyping = true;
    const Json typing = notice.toJson();

    struct Case {
        const char *what;
        // Each request is sent while the array is being built, in the order listed, and the
        // statuses are only checked in the loop below. Signed or not, every one must get 403.
        HttpResult result;
    } cases[] = {
        {"send", post(port(), "/send", textMessage(carol, bob, "c1").toJson())},
        {"send, signed", signedPost(port(), carol, "/send", textMessage(carol, bob, "c1").toJson())},
        {"typing", post(port(), "/send", typing, {{std::string(protocol::kUserHeader), carol.userId}})},
        {"ack", post(port(), "/ack", ack, {{std::string(protocol::kUserHeader), carol.userId}})},
        {"pre-key upload", signedPost(port(), carol, "/prekey/upload", upload)},
        {"bundle fetch", signedGet(port(), carol, "/prekey/" + bob.userId)},
        {"challenge", signedGet(port(), carol, "/ws/challenge")},
        {"group", signedPost(port(), carol, "/group/create", {{"group_id", "g"}, {"creator_user_id", carol.userId}})},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.result.status, 403) << c.what << ": " << c.result.body;
    }
    EXPECT_EQ(upgradeStatus(port(), target, carol.sign("GET", target, "")), 403);
    const std::string stranger = "/ws?user_id=ffffffff&challenge=00";
    // An id the relay has never seen gets 403, not 401, even without a signature.
    EXPECT_EQ(upgradeStatus(port(), stranger), 403) << "a WebSocket for an unknown id";

    // Binding the identity is what it may do, and then everything else.
    registerIdentity(port(), carol);
    EXPECT_EQ(sendText(carol, bob, "c2").status, 200);
    // Each upgradeTarget call is expected to name its own challenge, so the signature covers a
    // different target from the one requested, and 401 is expected.
    EXPECT_EQ(upgradeStatus(port(), upgradeTarget(port(), carol), carol.sign("GET", upgradeTarget(port(), carol), "")),
              401)
        << "the signature covers the challenge it names";
    auto socket = WsClient::connect(port(), carol);
    ASSERT_EQ(sendText(bob, carol, "b1").status, 200);
    // Waits up to ten seconds for Bob's message to reach Carol's socket.
    auto frame = socket->next(std::chrono::seconds(10));
    ASSERT_TRUE(frame) << "the socket carries nothing";
    EXPECT_EQ((*frame)["id"], "b1");
}

TEST_F(RelayTest, OneTimePreKeysAreHandedOutOnceOldestFirst)
{
    TestUser alice = TestUser::make();
    registerIdentity(port(), alice);
    auto bundle = [&](std::vector<std::string> keys) {
        return Json{{"user_id", alice.userId},       {"identity_key", alice.ed25519}, {"signed_pre_key", "spk"},
                    {"signed_pre_key_sig", "sig"}, {"one_time_pre_keys", keys}};
    };
    TestUser bob = TestUser::make();
    registerIdentity(port(), bob);
    auto fetch = [&] { return signedGet(port(), bob, "/prekey/" + alice.userId); };
    // An unsigned upload is refused, and before any upload there is no bundle to fetch.
    EXPECT_EQ(post(port(), "/prekey/upload", bundle({"k1"})).status, 401);
    EXPECT_EQ(fetch().status, 404);
    ASSERT_EQ(signedPost(port(), alice, "/prekey/upload", bundle({"k1", "k2", "k3"})).status, 200);

    // One key is handed out per fetch in upload order, k1 then k2 then k3, each time in an exact,
    // byte-for-byte body.
    for (const char *expected : {"k1", "k2", "k3"}) {
        auto result = fetch();
        ASSERT_EQ(result.status, 200);
        EXPECT_EQ(result.body, R"({"status":"ok","user_id":")" + alice.userId + R"(","identity_key":")" +
                                   alice.ed25519 + R"(","signed_pre_key":"spk","signed_pre_key_sig":"sig",)" +
                                   R"("one_time_pre_keys":[")" + expected + R"("]})");
    }
    EXPECT_EQ(get(port(), "/prekey/" + alice.userId).status, 401) << "bundles go to signed, registered users";
    // Once the one-time keys run out, the bundle is still served with an empty list and the same
    // signed pre-key.
    auto exhausted = fetch().json();
    EXPECT_EQ(exhausted["one_time_pre_keys"], Json::array());
    EXPECT_EQ(exhausted["signed_pre_key"], "spk");

    // A new upload replaces the bundle, and the hand-outs survive a restart.
    ASSERT_EQ(signedPost(port(), alice, "/prekey/upload", bundle({"n1", "n2"})).status, 200);
    // The new upload replaces what was left. After one hand-out (n1) and a restart, the next fetch
    // gives n2, so the consumed key stays consumed across the restart.
    EXPECT_EQ(fetch().json()["one_time_pre_keys"], Json::array({"n1"}));
    relay_->restart();
    EXPECT_EQ(fetch().json()["one_time_pre_keys"], Json::array({"n2"}));

    Json wrongType = bundle({});
    // One-time keys that are numbers instead of strings make the upload fail with 400.
    wrongType["one_time_pre_keys"] = Json::array({1, 2});
    EXPECT_EQ(signedPost(port(), alice, "/prekey/upload", wrongType).status, 400);
}

TEST_F(RelayTest, GroupIdsAreTakenOnce)
{
    TestUser alice = TestUser::make();
    registerIdentity(port(), alice);
    Json body = {{"group_id", "g-1"}, {"creator_user_id", alice.userId}};
    // Group creation needs a signed request.
    EXPECT_EQ(post(port(), "/group/create", body).status, 401);

    auto created = signedPost(port(), alice, "/group/create", body);
    ASSERT_EQ(created.status, 200);
    auto answer = created.json();
    EXPECT_EQ(answer["status"], "ok");
    ASSERT_TRUE(answer["admin_mask"].is_string());
    // The admin mask must be a string of exactly 32 characters.
    EXPECT_EQ(answer["admin_mask"].get<std::string>().size(), 32u);

    // Creating the same group id a second time conflicts, even for the same creator.
    EXPECT_EQ(signedPost(port(), alice, "/group/create", body).status, 409);
}

} // namespace
} // namespace corvane::relay::test
