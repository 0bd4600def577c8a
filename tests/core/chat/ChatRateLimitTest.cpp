// A relay that limits requests: a send waits as long as the relay asks and
// posts again within its timeout, staying "sending" meanwhile; only a wait
// longer than that fails it, and then it says why and for how long.

#include "ChatRelayFixture.h"

#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::testing;

namespace {

class ChatRateLimitTest : public ChatRelayFixture {
protected:
    void start(const QString &rate, const QString &burst)
    {
        relay.extraArgs = {QStringLiteral("--send-rate"), rate, QStringLiteral("--send-burst"), burst};
        ChatRelayFixture::SetUp();
    }
    void SetUp() override {} // each test starts the relay with its limits
};

TEST_F(ChatRateLimitTest, TwoHundredMessagesSentAsFastAsPossibleAllArrive)
{
    start(QStringLiteral("40"), QStringLiteral("20"));
    auto a = makeClient(dirA);
    auto b = makeClient(dirB);
    const QString toB = addContact(*a, *b);
    constexpr int kMessages = 200;
    QStringList sent;
    for (int i = 0; i < kMessages; ++i) {
        sent << QStringLiteral("quick %1").arg(i);
        const SendResult result = a->sendWithResult(toB, sent.back());
        ASSERT_NE(result.path, SendPath::none) << i << ": " << result.failure.value_or(QString()).toStdString();
    }
    const QString fromA = a->identity.userId;
    ASSERT_TRUE(waitUntil([&] { return b->received(fromA).size() == kMessages; }, 120000))
        << b->received(fromA).size();
    EXPECT_EQ(b->received(fromA), sent);
    for (const Message &message : a->messages(toB)) {
        EXPECT_NE(message.status(), MessageStatus::failed);
    }
}

TEST_F(ChatRateLimitTest, AWaitLongerThanTheSendTimeoutWaitsInTheOutboxAndSaysWhy)
{
    // Thirty requests, then one every 3 seconds.
    start(QStringLiteral("0.34"), QStringLiteral("30"));
    auto a = makeClient(dirA);
    auto b = makeClient(dirB);
    const QString toB = addContact(*a, *b);
    a->chat().outgoing().setSendTimeout(std::chrono::seconds(2));
    std::optional<SendResult> limited;
    int sent = 0;
    while (!limited && sent < 40) {
        const SendResult result = a->sendWithResult(toB, QStringLiteral("message %1").arg(sent));
        if (result.path == SendPath::none) {
            limited = result;
        } else {
            ++sent;
        }
    }
    ASSERT_TRUE(limited) << "the relay never limited the sender";
    EXPECT_GT(sent, 0);
    ASSERT_TRUE(limited->failure);
    EXPECT_TRUE(limited->failure->contains(QStringLiteral("the relay is limiting requests; it asks to wait")))
        << limited->failure->toStdString();
    EXPECT_TRUE(limited->failure->contains(QStringLiteral(" s before the next"))) << limited->failure->toStdString();
    ASSERT_TRUE(limited->id);
    EXPECT_EQ(a->statusOf(toB, *limited->id), MessageStatus::pending);

    // It goes out by itself once the relay's pause is over, behind nothing
    // and ahead of nothing.
    const QString fromA = a->identity.userId;
    ASSERT_TRUE(waitUntil([&] { return b->received(fromA).size() == sent + 1; }, 60000))
        << b->received(fromA).size();
    EXPECT_EQ(b->received(fromA).constLast(), QStringLiteral("message %1").arg(sent));
}

} // namespace
