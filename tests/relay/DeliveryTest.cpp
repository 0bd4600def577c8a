// Frames, offline delivery, redelivery until acknowledged, receipts, typing.
#include "RelayFixture.h"

#include <set>
#include <thread>
#include <vector>

namespace corvane::relay::test {
namespace {

class DeliveryTest : public TwoUsersTest {
protected:
    // The frame without its relay-chosen "timestamp", which must be a recent integer.
    static Json withoutTimestamp(Json frame)
    {
        EXPECT_TRUE(frame["timestamp"].is_number_integer()) << frame.dump();
        frame.erase("timestamp");
        return frame;
    }

    // The id a frame names ("id" of a message, "message_id" of a receipt), or
    // "<nothing>" when none comes within the deadline: a timeout is a plain failure.
    static std::string nextId(WsClient &socket, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        auto frame = socket.next(timeout);
        if (!frame) {
            return "<nothing>";
        }
        const char *key = frame->contains("message_id") ? "message_id" : "id";
        return (*frame)[key].get<std::string>();
    }

    // Proof that nothing else is waiting for `to`'s socket: a fresh message
    // from `from` is the next frame it gets. Frames reach a socket in order, so
    // a stray frame (a duplicate, a receipt that should not exist) would come first.
    void expectNextIsAFreshMessage(WsClient &socket, const TestUser &from, const TestUser &to, const std::string &id)
    {
        ASSERT_EQ(sendText(from, to, id).status, 200);
        EXPECT_EQ(nextId(socket), id);
    }

    // The same for receipts: `sender` posts a fresh message, `recipient`
    // acknowledges it, and its receipt is the next frame on `sender`'s socket.
    void expectNextIsAFreshReceipt(WsClient &senderSocket, const TestUser &sender, const TestUser &recipient,
                                   const std::string &id)
    {
        ASSERT_EQ(sendText(sender, recipient, id).status, 200);
        ASSERT_EQ(sendAck(recipient, id, sender).status, 200);
        EXPECT_EQ(nextId(senderSocket), id);
    }

    // Requests and the status each must get (made in order).
    struct Answered {
        const char *what;
        HttpResult result;
        int status;
    };
    static void expectStatuses(const std::vector<Answered> &cases)
    {
        for (const auto &c : cases) {
            EXPECT_EQ(c.result.status, c.status) << c.what << ": " << c.result.body;
        }
    }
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
    EXPECT_EQ(receipt->dump(),
              R"({"type":"receipt","message_id":"t1","receipt_type":"read","sender_id":")" + bob.userId + R"("})");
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
        EXPECT_EQ(nextId(*socket), "m1");
        EXPECT_EQ(nextId(*socket), "m2");
    }
    {
        auto socket = WsClient::connect(port(), bob); // no acknowledgement yet: both again
        EXPECT_EQ(nextId(*socket), "m1");
        EXPECT_EQ(nextId(*socket), "m2");
        ASSERT_EQ(sendAck(bob, "m1", alice).status, 200);
    }
    // A new message while connected arrives after the replay, once.
    auto socket = WsClient::connect(port(), bob);
    EXPECT_EQ(nextId(*socket), "m2");
    ASSERT_EQ(sendText(alice, bob, "m3").status, 200);
    EXPECT_EQ(nextId(*socket), "m3");
    expectNextIsAFreshMessage(*socket, alice, bob, "m4");

    // Alice was offline: her receipt waits for her, and is gone once written.
    {
        auto aliceSocket = WsClient::connect(port(), alice);
        auto receipt = aliceSocket->next();
        ASSERT_TRUE(receipt);
        // It names who acknowledged: the sender files it in that contact's chat only.
        EXPECT_EQ(receipt->dump(), R"({"type":"receipt","message_id":"m1","receipt_type":"delivered","sender_id":")" +
                                       bob.userId + R"("})");
    }
    auto again = WsClient::connect(port(), alice);
    expectNextIsAFreshReceipt(*again, alice, bob, "m5");
}

TEST_F(DeliveryTest, ASocketThatAsksIsToldWhenTheStoredFramesAreThrough)
{
    ASSERT_EQ(sendText(alice, bob, "m1").status, 200);
    ASSERT_EQ(sendText(alice, bob, "m2").status, 200);
    {
        const std::string target = upgradeTarget(port(), bob) + "&caught_up=1";
        WsClient socket(port(), target, bob.sign("GET", target, ""));
        EXPECT_EQ((*socket.next())["id"], "m1");
        EXPECT_EQ((*socket.next())["id"], "m2");
        auto caughtUp = socket.next();
        ASSERT_TRUE(caughtUp);
        EXPECT_EQ(caughtUp->dump(), R"({"type":"caught_up"})");
        // What comes later is new.
        ASSERT_EQ(sendText(alice, bob, "m3").status, 200);
        EXPECT_EQ((*socket.next())["id"], "m3");
    }
    // A client that does not ask (an earlier version) never sees it.
    auto socket = WsClient::connect(port(), bob);
    for (const char *id : {"m1", "m2", "m3"}) {
        EXPECT_EQ((*socket->next())["id"], id);
    }
    EXPECT_FALSE(socket->next(std::chrono::milliseconds(300)));
}

TEST_F(DeliveryTest, OnlyTheRecipientMayAcknowledge)
{
    TestUser carol = TestUser::make();
    registerIdentity(port(), carol);
    ASSERT_EQ(sendText(alice, bob, "m1").status, 200);
    auto aliceSocket = WsClient::connect(port(), alice);

    expectStatuses({
        {"a third user", sendAck(carol, "m1", alice), 403},
        {"the sender itself", sendAck(alice, "m1", alice), 403},
        {"unsigned", post(port(), "/ack", {{"message_id", "m1"}, {"receipt_type", "delivered"},
                                           {"sender_pk", alice.userId}}), 401},
        {"an unknown message", sendAck(bob, "nope", alice), 404},
        {"a bad receipt type", sendAck(bob, "m1", alice, "seen"), 400},
    });
    {
        SCOPED_TRACE("a refused ack made a receipt");
        expectNextIsAFreshReceipt(*aliceSocket, alice, bob, "probe1");
    }

    // The real recipient: one receipt per type, however often it acknowledges.
    auto socket = WsClient::connect(port(), alice);
    for (const char *type : {"delivered", "delivered", "read", "read", "delivered"}) {
        ASSERT_EQ(sendAck(bob, "m1", alice, type).status, 200) << type;
    }
    for (const char *type : {"delivered", "read"}) {
        auto receipt = socket->next();
        ASSERT_TRUE(receipt) << type;
        EXPECT_EQ((*receipt)["message_id"], "m1");
        EXPECT_EQ((*receipt)["receipt_type"], type);
    }
    {
        SCOPED_TRACE("a repeated acknowledgement made a receipt");
        expectNextIsAFreshReceipt(*socket, alice, bob, "probe2");
    }
    socket.reset();
    auto again = WsClient::connect(port(), alice);
    SCOPED_TRACE("or stored one");
    expectNextIsAFreshReceipt(*again, alice, bob, "probe3");
}

// An acknowledgement that finds the sender's queue full cannot store its
// receipt: the relay answers 429 and keeps the receipt owed, so the repeat
// made once the sender has room still becomes a receipt.
TEST_F(DeliveryTest, AReceiptOwedToAFullQueueIsMadeOnceThereIsRoom)
{
    startRelay({"--max-stored-frames", "2"}); // same data: Alice and Bob stay registered
    ASSERT_EQ(sendText(alice, bob, "m1").status, 200);
    ASSERT_EQ(sendText(bob, alice, "b1").status, 200);
    ASSERT_EQ(sendText(bob, alice, "b2").status, 200); // Alice's queue is full

    auto held = sendAck(bob, "m1", alice);
    EXPECT_EQ(held.status, 429) << held.body;
    EXPECT_FALSE(held.headers["Retry-After"].empty());

    // Alice takes a message, which makes room; Bob repeats his acknowledgement.
    auto aliceSocket = WsClient::connect(port(), alice);
    ASSERT_EQ(nextId(*aliceSocket), "b1");
    ASSERT_EQ(nextId(*aliceSocket), "b2");
    ASSERT_EQ(sendAck(alice, "b1", bob).status, 200);
    ASSERT_EQ(sendAck(bob, "m1", alice).status, 200);
    auto receipt = aliceSocket->next(std::chrono::seconds(10));
    ASSERT_TRUE(receipt) << "the owed receipt was lost";
    EXPECT_EQ(receipt->dump(),
              R"({"type":"receipt","message_id":"m1","receipt_type":"delivered","sender_id":")" + bob.userId + R"("})");

    // The first acknowledgement still ended m1's redelivery: Bob's socket
    // starts with the receipt for b1, then a fresh message.
    auto bobSocket = WsClient::connect(port(), bob);
    EXPECT_EQ(nextId(*bobSocket), "b1");
    expectNextIsAFreshMessage(*bobSocket, alice, bob, "m2");
}

// Signed, but without X-Corvane-User: the relay takes the message's recipient
// as the acknowledging user, which it can only do when there is one.
TEST_F(DeliveryTest, AnAcknowledgementWithoutItsUserNeedsAMessageWithOneRecipient)
{
    TestUser carol = TestUser::make();
    registerIdentity(port(), carol);
    auto ackWithoutUser = [&](const TestUser &by, const std::string &messageId) {
        Json body = {{"message_id", messageId}, {"receipt_type", "delivered"}, {"sender_pk", alice.userId}};
        Headers headers = by.sign("POST", "/ack", body.dump());
        EXPECT_EQ(headers.erase("X-Corvane-User"), 1u);
        return post(port(), "/ack", body, headers);
    };
    ASSERT_EQ(sendText(alice, bob, "one").status, 200);
    ASSERT_EQ(sendText(alice, bob, "both").status, 200);
    ASSERT_EQ(sendText(alice, carol, "both").status, 200);
    auto aliceSocket = WsClient::connect(port(), alice);

    expectStatuses({
        {"a message to several users", ackWithoutUser(bob, "both"), 401},
        {"signed by another than the one recipient", ackWithoutUser(carol, "one"), 401},
        {"an unknown message", ackWithoutUser(bob, "none"), 404},
    });
    EXPECT_EQ(ackWithoutUser(bob, "one").status, 200) << "the one recipient, signed";
    EXPECT_EQ(nextId(*aliceSocket), "one") << "a refused acknowledgement made a receipt, or the good one none";
    // The signed form names the user, so a message to several is acknowledged by each.
    EXPECT_EQ(sendAck(carol, "both", alice).status, 200);
    EXPECT_EQ(nextId(*aliceSocket), "both");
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

// Connections are spread over network threads, so a post, its recipient's
// socket and the sender's socket usually live on different threads.
TEST_F(DeliveryTest, ConcurrentPostsAcrossNetworkThreadsLoseNothingAndKeepEachSendersOrder)
{
    startRelay({"--network-threads", "4"});
    constexpr int kPairs = 4;
    constexpr int kMessages = 40;
    std::vector<TestUser> senders;
    std::vector<TestUser> recipients;
    std::vector<std::unique_ptr<WsClient>> senderSockets;
    std::vector<std::unique_ptr<WsClient>> recipientSockets;
    for (int p = 0; p < kPairs; ++p) {
        senders.push_back(TestUser::make());
        recipients.push_back(TestUser::make());
        registerIdentity(port(), senders.back());
        registerIdentity(port(), recipients.back());
        senderSockets.push_back(WsClient::connect(port(), senders.back()));
        recipientSockets.push_back(WsClient::connect(port(), recipients.back()));
    }

    // Every sender posts to its recipient, one post after the other, while
    // the others do the same; each recipient acknowledges what it gets.
    std::vector<std::thread> workers;
    std::vector<std::vector<int>> statuses(kPairs);
    std::vector<std::vector<std::string>> received(kPairs);
    for (int p = 0; p < kPairs; ++p) {
        workers.emplace_back([&, p] {
            for (int n = 0; n < kMessages; ++n) {
                const std::string id = std::to_string(p) + "-" + std::to_string(n);
                statuses[p].push_back(sendText(senders[p], recipients[p], id).status);
            }
            for (int n = 0; n < kMessages; ++n) {
                auto frame = recipientSockets[p]->next();
                if (!frame) {
                    break;
                }
                received[p].push_back((*frame)["id"]);
                statuses[p].push_back(sendAck(recipients[p], received[p].back(), senders[p]).status);
            }
        });
    }
    for (auto &w : workers) {
        w.join();
    }

    for (int p = 0; p < kPairs; ++p) {
        EXPECT_EQ(statuses[p], std::vector<int>(2 * kMessages, 200)) << "pair " << p;
        std::vector<std::string> expected;
        for (int n = 0; n < kMessages; ++n) {
            expected.push_back(std::to_string(p) + "-" + std::to_string(n));
        }
        EXPECT_EQ(received[p], expected) << "pair " << p;
        std::set<std::string> receipts;
        while (receipts.size() < expected.size()) {
            auto receipt = senderSockets[p]->next(std::chrono::seconds(10));
            if (!receipt) {
                break;
            }
            EXPECT_EQ((*receipt)["type"], "receipt");
            EXPECT_TRUE(receipts.insert((*receipt)["message_id"].get<std::string>()).second) << receipt->dump();
        }
        EXPECT_EQ(receipts, std::set<std::string>(expected.begin(), expected.end())) << "pair " << p;
        SCOPED_TRACE("pair " + std::to_string(p) + ": a frame came twice");
        expectNextIsAFreshMessage(*recipientSockets[p], senders[p], recipients[p], "probe-message");
        expectNextIsAFreshReceipt(*senderSockets[p], senders[p], recipients[p], "probe-receipt");
    }
}

} // namespace
} // namespace corvane::relay::test
