// Frames, offline delivery, redelivery until acknowledged, receipts, typing.
#include "RelayFixture.h"

namespace corvane::relay::test {
namespace {

class DeliveryTest : public RelayTest {
protected:
    void SetUp() override
    {
        RelayTest::SetUp();
        alice = TestUser::make();
        bob = TestUser::make();
        registerIdentity(port(), alice);
        registerIdentity(port(), bob);
    }

    // The frame without its relay-chosen "timestamp", which must be a recent integer.
    static Json withoutTimestamp(Json frame)
    {
        EXPECT_TRUE(frame["timestamp"].is_number_integer()) << frame.dump();
        frame.erase("timestamp");
        return frame;
    }

    TestUser alice;
    TestUser bob;
};

TEST_F(DeliveryTest, EveryPostBecomesTheFrameTheRecipientExpects)
{
    auto socket = WsClient::connect(port(), bob);

    protocol::PreKeyMessage preKey;
    preKey.id = "p1";
    preKey.to = bob.userId;
    preKey.fromSealedCert = protocol::textToBytes(alice.x25519);
    preKey.ephemeralKey = {0xab, 0xcd};
    preKey.ciphertext = {0x01, 0x02};
    Json envelope = {{"to", bob.userId}, {"id", "e1"}, {"sender_pk", alice.x25519}, {"nonce", "bm9uY2U="},
                     {"ciphertext", "Y2lwaGVy"}};
    Json plain = {{"to", bob.userId}, {"id", "u1"}, {"sender_pk", alice.x25519}, {"nonce", nullptr},
                  {"ciphertext", "hello"}};
    auto text = textMessage(alice, bob, "t1", 5);
    text.nonce = {0xff};

    struct Case {
        Json post;
        std::string frame;
    } cases[] = {
        {text.toJson(), R"({"type":"message","id":"t1","sender_pk":")" + alice.x25519 +
                            R"(","ciphertext":"7b7d","nonce":"ff","message_number":5})"},
        {preKey.toJson(), R"({"type":"message","id":"p1","sender_pk":")" + alice.x25519 +
                              R"(","ciphertext":"0102","nonce":"","ephemeral_key":"abcd"})"},
        {envelope, R"({"type":"message","id":"e1","sender_pk":")" + alice.x25519 +
                       R"(","ciphertext":"Y2lwaGVy","nonce":"bm9uY2U="})"},
        {plain, R"({"type":"message","id":"u1","sender_pk":")" + alice.x25519 + R"(","ciphertext":"hello"})"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(signedPost(port(), alice, "/send", c.post).status, 200);
        auto frame = socket->next();
        ASSERT_TRUE(frame) << c.frame;
        EXPECT_EQ(withoutTimestamp(*frame).dump(), c.frame);
    }

    Json typing = protocol::TypingMessage{}.toJson();
    typing["to"] = bob.userId;
    typing["is_typing"] = true;
    ASSERT_EQ(signedPost(port(), alice, "/send", typing).status, 200);
    auto typingFrame = socket->next();
    ASSERT_TRUE(typingFrame);
    EXPECT_EQ(typingFrame->dump(), R"({"type":"typing","sender_pk":")" + alice.x25519 + R"(","is_typing":true})");

    // Bob's acknowledgement becomes a receipt for Alice.
    auto aliceSocket = WsClient::connect(port(), alice);
    ASSERT_EQ(sendAck(bob, "t1", alice, "read").status, 200);
    auto receipt = aliceSocket->next();
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->dump(), R"({"type":"receipt","message_id":"t1","receipt_type":"read"})");
}

TEST_F(DeliveryTest, MessagesForAnOfflineUserSurviveAKilledRelay)
{
    for (const char *id : {"m1", "m2", "m3"}) {
        ASSERT_EQ(sendText(alice, bob, id).status, 200);
    }
    relay_->kill(); // SIGKILL right after the answers: nothing may be lost
    relay_->restart();

    auto socket = WsClient::connect(port(), bob);
    for (const char *id : {"m1", "m2", "m3"}) {
        auto frame = socket->next();
        ASSERT_TRUE(frame);
        EXPECT_EQ((*frame)["id"], id);
    }
}

TEST_F(DeliveryTest, MessagesComeBackOnEveryConnectUntilDelivered)
{
    ASSERT_EQ(sendText(alice, bob, "m1").status, 200);
    ASSERT_EQ(sendText(alice, bob, "m2").status, 200);
    {
        auto socket = WsClient::connect(port(), bob);
        EXPECT_EQ((*socket->next())["id"], "m1");
        EXPECT_EQ((*socket->next())["id"], "m2");
    }
    {
        auto socket = WsClient::connect(port(), bob); // no acknowledgement yet: both again
        EXPECT_EQ((*socket->next())["id"], "m1");
        EXPECT_EQ((*socket->next())["id"], "m2");
        ASSERT_EQ(sendAck(bob, "m1", alice).status, 200);
    }
    // A new message while connected arrives after the replay, once.
    auto socket = WsClient::connect(port(), bob);
    EXPECT_EQ((*socket->next())["id"], "m2");
    ASSERT_EQ(sendText(alice, bob, "m3").status, 200);
    EXPECT_EQ((*socket->next())["id"], "m3");
    EXPECT_FALSE(socket->next(std::chrono::milliseconds(300)));

    // Alice was offline: her receipt waits for her, and is gone once written.
    {
        auto aliceSocket = WsClient::connect(port(), alice);
        auto receipt = aliceSocket->next();
        ASSERT_TRUE(receipt);
        EXPECT_EQ(receipt->dump(), R"({"type":"receipt","message_id":"m1","receipt_type":"delivered"})");
    }
    auto again = WsClient::connect(port(), alice);
    EXPECT_FALSE(again->next(std::chrono::milliseconds(300)));
}

TEST_F(DeliveryTest, OnlyTheRecipientMayAcknowledge)
{
    TestUser carol = TestUser::make();
    registerIdentity(port(), carol);
    ASSERT_EQ(sendText(alice, bob, "m1").status, 200);
    auto aliceSocket = WsClient::connect(port(), alice);

    struct Case {
        const char *what;
        HttpResult result;
        int status;
    } cases[] = {
        {"a third user", sendAck(carol, "m1", alice), 403},
        {"the sender itself", sendAck(alice, "m1", alice), 403},
        {"unsigned", post(port(), "/ack", {{"message_id", "m1"}, {"receipt_type", "delivered"},
                                           {"sender_pk", alice.userId}}), 401},
        {"an unknown message", sendAck(bob, "nope", alice), 404},
        {"a bad receipt type", sendAck(bob, "m1", alice, "seen"), 400},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.result.status, c.status) << c.what << ": " << c.result.body;
    }
    EXPECT_FALSE(aliceSocket->next(std::chrono::milliseconds(300))) << "a refused ack made a receipt";

    // The real recipient, twice (a repeated acknowledgement is still routed).
    auto socket = WsClient::connect(port(), alice);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(sendAck(bob, "m1", alice).status, 200);
        auto receipt = socket->next();
        ASSERT_TRUE(receipt);
        EXPECT_EQ((*receipt)["message_id"], "m1");
    }
}

TEST_F(DeliveryTest, TypingNoticesReachOnlyConnectedUsersAndAreNeverStored)
{
    Json typing = {{"type", "Typing"}, {"to", bob.userId}, {"is_typing", true}};
    EXPECT_EQ(post(port(), "/send", typing).status, 401) << "a typing notice must name its sender";
    ASSERT_EQ(signedPost(port(), alice, "/send", typing).status, 200); // Bob offline: dropped

    auto socket = WsClient::connect(port(), bob);
    ASSERT_EQ(sendText(alice, bob, "m1").status, 200);
    auto first = socket->next();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["id"], "m1") << "the typing notice was kept for later";
}

} // namespace
} // namespace corvane::relay::test
