// What a client owes the relay goes in one batch, and one post each to a
// relay without the batch route.
#include "ChatRelayFixture.h"
#include "network/RelayProxy.h"
#include "storage/StorageTestSupport.h"

namespace corvane::testing {
namespace {

constexpr int kMessages = 6;

class ChatAckBatchTest : public ChatRelayFixture {
protected:
    // A writes kMessages to B, who is away and reaches the relay through
    // `proxy`. When B comes back, the answer to its first acknowledgement is
    // lost, so the rest are owed together by the time it tries again. Every
    // message of A's ends up delivered.
    void deliverWhileAckedThrough(test::RelayProxy &proxy)
    {
        auto a = makeClient(dirA);
        auto b = std::make_unique<ChatClient>(dirB.path(), Identity::generate(), proxy.address());
        b->online();
        const QString toB = addContact(*a, *b);
        b->chat().disconnect();
        QStringList ids;
        for (int i = 0; i < kMessages; ++i) {
            const SendResult sent = a->sendWithResult(toB, QStringLiteral("message %1").arg(i));
            ASSERT_TRUE(sent.id);
            ids << *sent.id;
        }
        proxy.loseAnswers("POST", "/ack", 1);
        b->online();
        ASSERT_TRUE(waitUntil([&] { return b->received(a->identity.userId).size() == kMessages; }, 30000));
        ASSERT_TRUE(waitUntil(
            [&] {
                return std::all_of(ids.begin(), ids.end(),
                                   [&](const QString &id) { return a->statusOf(toB, id) == MessageStatus::delivered; });
            },
            30000))
            << "an acknowledgement was lost";
        EXPECT_EQ(proxy.lost(), 1);
    }
};

TEST_F(ChatAckBatchTest, AcknowledgementsOwedTogetherGoAsOneBatch)
{
    test::RelayProxy proxy(relay.port());
    deliverWhileAckedThrough(proxy);
    EXPECT_GE(proxy.passed("POST", "/ack/batch"), 1);
    EXPECT_LT(proxy.passed("POST", "/ack") + proxy.passed("POST", "/ack/batch"), kMessages)
        << "fewer posts than acknowledgements";
}

TEST_F(ChatAckBatchTest, ARelayWithoutTheBatchRouteGetsOnePostEach)
{
    // An older relay: the batch route is answered 404 and never reaches it.
    test::RelayProxy older(relay.port());
    older.refuse("POST", "/ack/batch");
    LogCapture logs;
    deliverWhileAckedThrough(older);
    EXPECT_GE(older.refused(), 1);
    EXPECT_GE(older.passed("POST", "/ack"), kMessages);
    EXPECT_TRUE(logs.any("The relay has no batch route for acknowledgements: one post each"));
}

} // namespace
} // namespace corvane::testing
