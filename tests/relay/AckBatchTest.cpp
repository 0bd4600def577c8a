// "/ack/batch": several acknowledgements under one signature, each settled as
// "/ack" settles it, and a batch the relay will not take refused whole.
#include "RelayFixture.h"

#include "protocol/AckBatch.h"
#include "protocol/Routes.h"

#include <string>
#include <vector>

namespace corvane::relay::test {
namespace {

class AckBatchTest : public TwoUsersTest {
protected:
    // `by`'s acknowledgements ("delivered") of these messages of `sender`.
    static Json batchOf(const std::vector<std::string> &ids, const TestUser &sender)
    {
        Json acks = Json::array();
        for (const std::string &id : ids) {
            acks.push_back({{"message_id", id}, {"receipt_type", "delivered"}, {"sender_pk", sender.userId}});
        }
        return {{"acks", acks}};
    }

    HttpResult ackBatch(const TestUser &by, const Json &body)
    {
        return signedPost(port(), by, std::string(protocol::route::kAckBatch), body);
    }

    // The statuses of an answer's results, "acknowledged", "repeated" or the
    // refusal's HTTP status.
    static std::vector<std::string> outcomes(const HttpResult &result)
    {
        EXPECT_EQ(result.status, 200) << result.body;
        std::vector<std::string> out;
        for (const Json &each : result.json().value("results", Json::array())) {
            const std::string status = each.value("status", "");
            out.push_back(status == "refused" ? std::to_string(each.value("http_status", 0)) : status);
        }
        return out;
    }

    static std::string nextId(WsClient &socket)
    {
        auto frame = socket.next(std::chrono::seconds(10));
        if (!frame) {
            return "<nothing>";
        }
        return frame->value(frame->contains("message_id") ? "message_id" : "id", std::string());
    }
};

TEST_F(AckBatchTest, EachItemEndsItsRedeliveryAndMakesOneReceipt)
{
    for (const char *id : {"m1", "m2", "m3"}) {
        ASSERT_EQ(sendText(alice, bob, id).status, 200);
    }
    auto aliceSocket = WsClient::connect(port(), alice);
    EXPECT_EQ(outcomes(ackBatch(bob, batchOf({"m1", "m3", "m1"}, alice))),
              (std::vector<std::string>{"acknowledged", "acknowledged", "repeated"}));
    // One receipt each, pushed after the commit, and none for the repeat.
    EXPECT_EQ(nextId(*aliceSocket), "m1");
    EXPECT_EQ(nextId(*aliceSocket), "m3");
    ASSERT_EQ(sendText(alice, bob, "probe").status, 200);
    ASSERT_EQ(sendAck(bob, "probe", alice).status, 200);
    EXPECT_EQ(nextId(*aliceSocket), "probe") << "a repeat made a receipt";

    // Only m2 comes back to Bob: the acknowledged frames are gone.
    auto bobSocket = WsClient::connect(port(), bob);
    EXPECT_EQ(nextId(*bobSocket), "m2");
    ASSERT_EQ(sendText(alice, bob, "fresh").status, 200);
    EXPECT_EQ(nextId(*bobSocket), "fresh");

    // A single "/ack" of what a batch settled is a repeat too.
    ASSERT_EQ(sendAck(bob, "m3", alice).status, 200);
    EXPECT_EQ(outcomes(ackBatch(bob, batchOf({"m2", "m3"}, alice))),
              (std::vector<std::string>{"acknowledged", "repeated"}));
    EXPECT_EQ(nextId(*aliceSocket), "m2");
}

TEST_F(AckBatchTest, ABatchTheRelayWillNotTakeIsRefusedWholeAndSettlesNothing)
{
    ASSERT_EQ(sendText(alice, bob, "m1").status, 200);
    const std::string target(protocol::route::kAckBatch);
    const Json good = batchOf({"m1"}, alice);
    Json tooMany = batchOf(std::vector<std::string>(protocol::kMaxAckBatchItems + 1, "m1"), alice);
    Json tooBig = batchOf({std::string(protocol::kMaxAckBatchBodyBytes, 'x')}, alice);
    Json badType = good;
    badType["acks"][0]["receipt_type"] = "seen";
    Headers badSignature = bob.sign("POST", target, batchOf({"m2"}, alice).dump());
    Headers noUser = bob.sign("POST", target, good.dump());
    noUser.erase("X-Corvane-User");
    const struct Case {
        const char *what;
        HttpResult result;
        int status;
    } cases[] = {
        {"more items than a batch may carry", ackBatch(bob, tooMany), 413},
        {"a body past the batch limit", ackBatch(bob, tooBig), 413},
        {"no items", ackBatch(bob, Json{{"acks", Json::array()}}), 400},
        {"items that are not a list", ackBatch(bob, Json{{"acks", "m1"}}), 400},
        {"an item /ack would refuse", ackBatch(bob, badType), 400},
        {"unsigned", post(port(), target, good), 401},
        {"signed for another body", post(port(), target, good, badSignature), 401},
        {"without its user", post(port(), target, good, noUser), 401},
        {"signed by the sender", ackBatch(alice, good), 200},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.result.status, c.status) << c.what << ": " << c.result.body;
    }
    EXPECT_EQ(outcomes(cases[std::size(cases) - 1].result), std::vector<std::string>{"403"});

    // Nothing above settled m1: it comes back, and its first acknowledgement
    // makes the receipt.
    auto bobSocket = WsClient::connect(port(), bob);
    EXPECT_EQ(nextId(*bobSocket), "m1");
    auto aliceSocket = WsClient::connect(port(), alice);
    EXPECT_EQ(outcomes(ackBatch(bob, good)), std::vector<std::string>{"acknowledged"});
    EXPECT_EQ(nextId(*aliceSocket), "m1");
}

// An item whose receipt finds the sender's queue full is answered 429 alone
// and stays owed, as with "/ack": its repeat makes the receipt once there is room.
TEST_F(AckBatchTest, AReceiptOwedToAFullQueueIsRefusedAloneAndMadeOnTheRepeat)
{
    startRelay({"--max-stored-frames", "2"}); // same data: Alice and Bob stay registered
    TestUser carol = TestUser::make();
    registerIdentity(port(), carol);
    ASSERT_EQ(sendText(alice, bob, "a1").status, 200);
    ASSERT_EQ(sendText(carol, bob, "c1").status, 200);
    ASSERT_EQ(sendText(bob, alice, "b1").status, 200);
    ASSERT_EQ(sendText(bob, alice, "b2").status, 200); // Alice's queue is full

    Json both = batchOf({"a1"}, alice);
    both["acks"].push_back({{"message_id", "c1"}, {"receipt_type", "delivered"}, {"sender_pk", carol.userId}});
    EXPECT_EQ(outcomes(ackBatch(bob, both)), (std::vector<std::string>{"429", "acknowledged"}));

    auto aliceSocket = WsClient::connect(port(), alice);
    ASSERT_EQ(nextId(*aliceSocket), "b1");
    ASSERT_EQ(nextId(*aliceSocket), "b2");
    ASSERT_EQ(sendAck(alice, "b1", bob).status, 200);
    EXPECT_EQ(outcomes(ackBatch(bob, both)), (std::vector<std::string>{"acknowledged", "repeated"}));
    EXPECT_EQ(nextId(*aliceSocket), "a1") << "the owed receipt was lost";
}

} // namespace
} // namespace corvane::relay::test
