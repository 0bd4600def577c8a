// The relay against the protocol library: the reader of "/send" bodies must
// give the protocol reader's record wherever it gives one (and take the usual
// posts itself), the signed text must be the protocol's text, and every answer
// the client reads must read back as its answer type.
#include "RelayFixture.h"
#include "api/SendBodyReader.h"
#include "auth/SigningText.h"

#include "protocol/AccountBodies.h"
#include "protocol/AckBatch.h"
#include "protocol/ProtocolError.h"
#include "protocol/RelayAnswers.h"
#include "protocol/RequestSignature.h"
#include "protocol/Routes.h"
#include "protocol/SendBatch.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace corvane::relay::test {
namespace {

using protocol::Json;

// The record as the protocol reader gives it, or "refused".
std::string generalReading(const std::string &body)
{
    // Json::parse with a null callback and false as its third argument returns a discarded value
    // instead of throwing, so the empty body, a body with a raw 0xff byte or one cut short all
    // come back as "refused" here rather than ending the test.
    Json json = Json::parse(body, nullptr, false);
    // A top level that parses but is not an object, such as "[1,2]", is refused here, so
    // parseSendBody is only ever handed objects.
    if (json.is_discarded() || !json.is_object()) {
        return "refused";
    }
    // Both readers are compared through the dumped JSON of whichever record the variant holds, so
    // agreement means the same record type with the same fields, not merely that both accepted.
    // Only ProtocolError counts as a refusal; any other exception escapes and fails the test.
    try {
        return std::visit([](const auto &record) { return record.toJson().dump(); }, protocol::parseSendBody(json));
    } catch (const protocol::ProtocolError &) {
        return "refused";
    }
}

// The patch goes in just before the closing brace, so it must start with a comma. For example,
// chatPost(R"(,"id":"again")") gives a post with two "id" keys, and chatPost("") is the plain,
// well-formed Message post.
std::string chatPost(const std::string &patch)
{
    return R"({"type":"Message","id":"m-1","to":"bob12345","from_sealed_cert":[97,98,99],)"
           R"("ciphertext":[0,1,127,128,255],"nonce":[9],"message_number":7)" +
           patch + "}";
}

// The quick reader may decline any body it likes, but whatever it does return must match the
// general reader's record exactly.
TEST(SendBodyReaderTest, GivesWhatTheProtocolReaderGivesOrStepsAside)
{
    struct Case {
        std::string body;
        bool quick; // the quick reader must take it
    } cases[] = {
        {chatPost(""), true},
        {R"({"type":"PreKeyMessage","id":"p","to":"t","from_sealed_cert":[1],"ephemeral_key":[2,3],)"
         R"("ciphertext":[],"nonce":[4]})",
         true},
        {chatPost(R"(,"extra":{"nested":[1.5,"x",null]},"more":[-1])"), true},
        {R"( { "type" : "Message" , "id":"m","to":"t","from_sealed_cert":[ 1 , 2 ],"ciphertext":[],)"
         R"("nonce":[],"message_number":-3 } )",
         true},
        {R"({"message_number":1,"nonce":[],"ciphertext":[5],"from_sealed_cert":[],"to":"t","id":"i",)"
         R"("type":"Message"})",
         true},
        {chatPost(R"(,"id":"again")"), false},
        {chatPost(R"(,"type":"PreKeyMessage")"), false},
        {R"({"type":"Message","id":"m","to":"t","from_sealed_cert":[256],"ciphertext":[],"nonce":[],)"
         R"("message_number":0})",
         false},
        {R"({"type":"Message","id":"m","to":"t","from_sealed_cert":[-1],"ciphertext":[],"nonce":[],)"
         R"("message_number":0})",
         false},
        {R"({"type":"Message","id":"m","to":"t","from_sealed_cert":[1.0],"ciphertext":[],"nonce":[],)"
         R"("message_number":0})",
         false},
        {R"({"type":"Message","id":"m","to":"t","from_sealed_cert":[-0],"ciphertext":[],"nonce":[],)"
         R"("message_number":0})",
         false},
        {R"({"type":"Message","id":"m","to":"t","from_sealed_cert":[[1]],"ciphertext":[],"nonce":[],)"
         R"("message_number":0})",
         false},
        {R"({"type":"Message","id":"m","to":"t","from_sealed_cert":"abc","ciphertext":[],"nonce":[],)"
         R"("message_number":0})",
         false},
        {R"({"type":"Message","id":"m","to":"t","from_sealed_cert":[],"ciphertext":[],"nonce":[],)"
         R"("message_number":1.5})",
         false},
        {R"({"type":"Message","id":"m","to":"t","from_sealed_cert":[],"ciphertext":[],"nonce":[],)"
         R"("message_number":18446744073709551615})",
         false},
        {R"({"type":"Message","id":"m","to":"t","from_sealed_cert":[],"ciphertext":[],"nonce":[]})", false},
        {R"({"type":"PreKeyMessage","id":"p","to":"t","from_sealed_cert":[1],"ciphertext":[],"nonce":[]})", false},
        {R"({"type":"Message","id":7,"to":"t","from_sealed_cert":[],"ciphertext":[],"nonce":[],)"
         R"("message_number":0})",
         false},
        {R"({"type":"Message","id":"\u00e9\ud83d\ude00","to":"t","from_sealed_cert":[],"ciphertext":[],)"
         R"("nonce":[],"message_number":0})",
         false},
        {R"({"type":"Message","id":"\ud800","to":"t","from_sealed_cert":[],"ciphertext":[],"nonce":[],)"
         R"("message_number":0})",
         false},
        {"{\"type\":\"Message\",\"id\":\"tab\there\",\"to\":\"t\",\"from_sealed_cert\":[],\"ciphertext\":[],"
         "\"nonce\":[],\"message_number\":0}",
         false},
        {"{\"type\":\"Message\",\"id\":\"bad \xff utf-8\",\"to\":\"t\",\"from_sealed_cert\":[],\"ciphertext\":[],"
         "\"nonce\":[],\"message_number\":0}",
         false},
        {R"({"type":"Message","id":"\u00e9","to":"t","from_sealed_cert":[],"ciphertext":[],"nonce":[],)"
         R"("message_number":0})",
         false},
        {"{\"type\":\"Message\",\"id\":\"\xc3\xa9\",\"to\":\"t\",\"from_sealed_cert\":[],\"ciphertext\":[],"
         "\"nonce\":[],\"message_number\":0}",
         true},
        {"\xef\xbb\xbf" + chatPost(""), false},
        {chatPost("") + " x", false},
        {chatPost("").substr(0, 40), false},
        {R"({"type":"Typing","to":"t","is_typing":true})", false},
        {R"({"to":"t","id":"e","sender_pk":"k","nonce":null,"ciphertext":"c"})", false},
        {"[1,2]", false},
        {"", false},
    };
    for (const auto &c : cases) {
        // An empty optional means the quick reader stepped aside, and the body is left to the
        // general path.
        auto quick = readMessagePost(c.body);
        // Only cases flagged true make declining a failure.
        if (c.quick) {
            EXPECT_TRUE(quick.has_value()) << c.body;
        }
        // If the quick reader accepts a body that the protocol reader refuses, the record's dump
        // is compared against "refused" and the expectation fails. Accepting too much is therefore
        // caught here, even in the unflagged cases.
        if (quick) {
            std::string reading = std::visit([](const auto &record) { return record.toJson().dump(); }, *quick);
            EXPECT_EQ(reading, generalReading(c.body)) << c.body;
        }
    }
}

TEST(SigningTextTest, IsTheProtocolsText)
{
    // The cases feed the relay's signing text odd input that it must pass through unchanged: a
    // negative and a non-numeric timestamp, 70000 bytes of 0xff, and a body with an embedded NUL.
    // The three-argument std::string constructor keeps the NUL, which a plain literal would cut
    // off.
    struct Case {
        std::string method, target, timestamp, body;
    } cases[] = {
        {"POST", "/send", "1700000000000", chatPost("")},
        {"GET", "/ws?user_id=abcd1234", "1", ""},
        {"POST", "/ack", "-5", std::string(70000, '\xff')},
        {"POST", "/prekey/upload", "x", std::string("a\0b", 3)},
    };
    for (const auto &c : cases) {
        // The two functions share a name, so the unqualified call resolves to the relay's own
        // function in the enclosing namespace, and the protocol::-qualified one is the reference.
        EXPECT_EQ(requestSigningText(c.method, c.target, c.timestamp, c.body),
                  protocol::requestSigningText(c.method, c.target, c.timestamp, c.body))
            << c.method << " " << c.target;
    }
}

// The answer as the client reads it; the test fails when it does not read.
template <typename Answer>
Answer readAnswer(const HttpResult &result)
{
    // These checks are EXPECTs and not ASSERTs, so a wrong status or a missing "status":"ok" is
    // recorded while the answer is still read. json.value gives "" when the key is absent.
    EXPECT_EQ(result.status, 200) << result.body;
    const Json json = result.json();
    EXPECT_EQ(json.value("status", ""), "ok") << result.body;
    try {
        // Each Answer type must have a static fromJson that throws ProtocolError on a shape it
        // does not accept.
        return Answer::fromJson(json);
    } catch (const protocol::ProtocolError &e) {
        ADD_FAILURE() << e.what() << ": " << result.body;
    }
    // This is reached only after a recorded failure. Answer must be default-constructible, and the
    // caller's field checks then run on empty values.
    return Answer{};
}

using RelayAnswerTest = RelayTest;

TEST_F(RelayAnswerTest, EveryAnswerTheClientReadsReadsAsItsType)
{
    const TestUser alice = TestUser::make();
    const TestUser bob = TestUser::make();
    registerIdentity(port(), alice);
    registerIdentity(port(), bob);
    // The prefix is joined directly to the user id, so it must already end with its separator.
    const std::string route = std::string(protocol::route::kIdentityPrefix);

    const auto identity = readAnswer<protocol::IdentityAnswer>(signedGet(port(), alice, route + bob.userId));
    EXPECT_EQ(identity.userId, bob.userId);
    EXPECT_EQ(identity.x25519PublicKey, bob.x25519);
    EXPECT_EQ(identity.ed25519PublicKey, bob.ed25519);

    // Before any upload, the status must report no bundle and zero one-time keys.
    const auto before =
        readAnswer<protocol::PreKeyStatusAnswer>(signedGet(port(), bob, "/prekey/status/" + bob.userId));
    EXPECT_FALSE(before.hasBundle);
    EXPECT_EQ(before.oneTimePreKeysLeft, 0);

    // The bundle carries two one-time keys, "aa01" and "aa02".
    const protocol::PreKeyBundleUpload upload{bob.userId, bob.ed25519, bob.x25519, "5167", {"aa01", "aa02"}};
    ASSERT_EQ(signedPost(port(), bob, std::string(protocol::route::kPreKeyUpload), upload.toJson()).status, 200);
    const auto bundle = readAnswer<protocol::PreKeyBundleAnswer>(
        signedGet(port(), alice, std::string(protocol::route::kPreKeyPrefix) + bob.userId));
    EXPECT_EQ(bundle.userId, bob.userId);
    EXPECT_EQ(bundle.identityKey, upload.identityKey);
    EXPECT_EQ(bundle.signedPreKey, upload.signedPreKey);
    EXPECT_EQ(bundle.signedPreKeySig, upload.signedPreKeySig);
    // Each fetch hands out exactly one one-time key, the first uploaded, "aa01".
    EXPECT_EQ(bundle.oneTimePreKeys, std::vector<std::string>{"aa01"});

    const auto after = readAnswer<protocol::PreKeyStatusAnswer>(
        signedGet(port(), bob, std::string(protocol::route::kPreKeyStatusPrefix) + bob.userId));
    EXPECT_TRUE(after.hasBundle);
    // This fetch took one of the two uploaded keys, so 2 - 1 = 1 remains.
    EXPECT_EQ(after.oneTimePreKeysLeft, 1);

    const protocol::GroupCreateRequest group{"g-agree", alice.userId};
    const auto created = readAnswer<protocol::GroupCreatedAnswer>(
        signedPost(port(), alice, std::string(protocol::route::kGroupCreate), group.toJson()));
    EXPECT_EQ(created.groupId, "g-agree");
    // The admin mask must come back as exactly 32 characters.
    EXPECT_EQ(created.adminMask.size(), 32u);
}

TEST_F(RelayAnswerTest, ABatchStoresEachRecipientsFrameAndAnswersEachResult)
{
    const TestUser alice = TestUser::make();
    const TestUser bob = TestUser::make();
    const TestUser carol = TestUser::make();
    for (const TestUser *user : {&alice, &bob, &carol}) {
        registerIdentity(port(), *user);
    }
    // This user is made but never registered, so the relay has no record of it.
    const TestUser nobody = TestUser::make();
    protocol::SendBatchRequest batch;
    batch.messages.emplace_back(textMessage(alice, bob, "g-1"));
    batch.messages.emplace_back(textMessage(alice, nobody, "g-1"));
    batch.messages.emplace_back(textMessage(alice, carol, "g-1"));
    const auto answer = readAnswer<protocol::SendBatchAnswer>(
        signedPost(port(), alice, std::string(protocol::route::kSendBatch), batch.toJson()));
    // Results come back one per message in request order. The unknown recipient at index 1 gets
    // 404 and is not stored, while the messages on either side of it still go through.
    ASSERT_EQ(answer.results.size(), 3u);
    EXPECT_TRUE(answer.results[0].stored);
    EXPECT_EQ(answer.results[0].to, bob.userId);
    EXPECT_FALSE(answer.results[1].stored);
    EXPECT_EQ(answer.results[1].httpStatus, 404);
    EXPECT_TRUE(answer.results[2].stored);

    // Each stored frame waits for its own recipient, who alone can take it.
    auto socket = WsClient::connect(port(), carol);
    // next() yields an empty optional when nothing arrives. Carol's socket must deliver the frame
    // meant for her.
    const std::optional<Json> frame = socket->next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->value("id", ""), "g-1");
    EXPECT_EQ(frame->value("sender_pk", ""), alice.x25519);
    // Both acknowledgements succeed, which shows a frame was stored for each recipient under the
    // same id "g-1".
    EXPECT_EQ(sendAck(bob, "g-1", alice).status, 200);
    EXPECT_EQ(sendAck(carol, "g-1", alice).status, 200);

    // Every frame is the signer's own; a batch that is not is refused whole.
    protocol::SendBatchRequest mixed;
    mixed.messages.emplace_back(textMessage(alice, bob, "g-2"));
    mixed.messages.emplace_back(textMessage(carol, bob, "g-2"));
    // Here Alice signs a batch whose second frame is built as Carol's. A whole-batch 400 is
    // expected, as it is for an empty "messages" array.
    EXPECT_EQ(signedPost(port(), alice, std::string(protocol::route::kSendBatch), mixed.toJson()).status, 400);
    EXPECT_EQ(signedPost(port(), alice, std::string(protocol::route::kSendBatch), Json{{"messages", Json::array()}})
                  .status,
              400);
}

TEST_F(RelayAnswerTest, AnAcknowledgementBatchAnswersEachOutcomeInOrder)
{
    const TestUser alice = TestUser::make();
    const TestUser bob = TestUser::make();
    const TestUser carol = TestUser::make();
    for (const TestUser *user : {&alice, &bob, &carol}) {
        registerIdentity(port(), *user);
    }
    // These set up the state the acknowledgements need: two messages waiting for Bob and one for
    // Carol, all from Alice.
    ASSERT_EQ(sendText(alice, bob, "a-1").status, 200);
    ASSERT_EQ(sendText(alice, bob, "a-2").status, 200);
    ASSERT_EQ(sendText(alice, carol, "to-carol").status, 200);
    auto item = [](const char *id, protocol::ReceiptType type, const TestUser &sender) {
        return protocol::AckRequest{id, type, sender.userId};
    };
    using Outcome = protocol::AckBatchResult::Outcome;
    protocol::AckBatchRequest batch;
    // The batch covers each outcome: two fresh acknowledgements, a repeat of "a-1" inside the same
    // batch, an id never sent, and Carol's message acknowledged by Bob.
    batch.acks = {item("a-1", protocol::ReceiptType::delivered, alice), item("a-2", protocol::ReceiptType::read, alice),
                  item("a-1", protocol::ReceiptType::delivered, alice), item("nope", protocol::ReceiptType::read, alice),
                  item("to-carol", protocol::ReceiptType::delivered, alice)};
    const auto answer = readAnswer<protocol::AckBatchAnswer>(
        signedPost(port(), bob, std::string(protocol::route::kAckBatch), batch.toJson()));
    // Traced in order: a-1 and a-2 are acknowledged (200), a-1 again is a repeat (200), "nope" is
    // unknown (404), and "to-carol" is not Bob's to acknowledge (403).
    const std::vector<std::pair<Outcome, int>> expected{
        {Outcome::acknowledged, 200}, {Outcome::acknowledged, 200}, {Outcome::repeated, 200},
        {Outcome::refused, 404},      {Outcome::refused, 403}};
    ASSERT_EQ(answer.results.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The index is attached to every failure message in this iteration, so a mismatch names
        // its item.
        SCOPED_TRACE(i);
        EXPECT_EQ(answer.results[i].messageId, batch.acks[i].messageId);
        EXPECT_EQ(answer.results[i].senderUserId, alice.userId);
        EXPECT_EQ(answer.results[i].outcome, expected[i].first);
        EXPECT_EQ(answer.results[i].httpStatus, expected[i].second);
        // An error text must be present exactly when the outcome is refused.
        EXPECT_EQ(answer.results[i].error.has_value(), expected[i].first == Outcome::refused);
    }

    // The same batch again: what was settled is a repeat, and so the same
    // answer a repeated "/ack" gets.
    const auto again = readAnswer<protocol::AckBatchAnswer>(
        signedPost(port(), bob, std::string(protocol::route::kAckBatch), batch.toJson()));
    ASSERT_EQ(again.results.size(), expected.size());
    // Only the two items settled in the first batch are checked here. The remaining three are left
    // unchecked after the second post.
    EXPECT_EQ(again.results[0].outcome, Outcome::repeated);
    EXPECT_EQ(again.results[1].outcome, Outcome::repeated);
}

TEST(RelayAnswersTest, AReaderRefusesAnAnswerOfAnotherShape)
{
    // Each lambda feeds one answer reader a body it must reject. The texts must stay well-formed
    // JSON, because Json::parse otherwise throws its own parse error, which EXPECT_THROW would
    // count as the wrong exception.
    const std::pair<const char *, std::function<void()>> cases[] = {
        {"identity without its key",
         [] { protocol::IdentityAnswer::fromJson(Json::parse(R"({"status":"ok","user_id":"u"})")); }},
        {"bundle whose one-time keys are not texts",
         [] {
             protocol::PreKeyBundleAnswer::fromJson(Json::parse(
                 R"({"user_id":"u","identity_key":"i","signed_pre_key":"s","signed_pre_key_sig":"g",)"
                 R"("one_time_pre_keys":[1]})"));
         }},
        {"status with a count in text",
         [] {
             protocol::PreKeyStatusAnswer::fromJson(
                 Json::parse(R"({"user_id":"u","has_bundle":true,"one_time_pre_keys_left":"3"})"));
         }},
        {"group answer that is not an object", [] { protocol::GroupCreatedAnswer::fromJson(Json::array()); }},
        {"acknowledgement outcome of another kind",
         [] {
             protocol::AckBatchAnswer::fromJson(
                 Json::parse(R"({"status":"ok","results":[{"message_id":"m","sender_pk":"s","status":"lost"}]})"));
         }},
        {"refused acknowledgement without its status",
         [] {
             protocol::AckBatchAnswer::fromJson(Json::parse(
                 R"({"status":"ok","results":[{"message_id":"m","sender_pk":"s","status":"refused","error":"e"}]})"));
         }},
    };
    for (const auto &[name, read] : cases) {
        // A reader that returns normally, or throws anything other than ProtocolError, fails the
        // case named in the message.
        EXPECT_THROW(read(), protocol::ProtocolError) << name;
    }
}

} // namespace
} // namespace corvane::relay::test
