// Each message keeps when it was delivered and read, and how it travelled,
// across a restart.
#include "ChatRelayFixture.h"

namespace corvane::testing {
namespace {

class ChatReceiptTimesTest : public ChatRelayFixture {};

TEST_F(ChatReceiptTimesTest, ReceiptsAndReadingSetTimesThatSurviveARestart)
{
    auto a = makeClient(dirA);
    auto b = makeClient(dirB);
    const QString toB = addContact(*a, *b);
    const QString toA = a->identity.userId;
    // Taken before any send, so every stored delivery time must be at or after it; it also stands
    // in as the lower bound for read times on copies that have no delivery time.
    const QDateTime start = QDateTime::currentDateTimeUtc();

    const auto first = a->send(toB, QStringLiteral("first"));
    ASSERT_TRUE(first);
    // The cases below expect the first message sealed as a pre-key message and the second with the
    // ratchet, so the second is sent only after the first is delivered.
    ASSERT_TRUE(waitUntil([&] { return a->statusOf(toB, *first) == MessageStatus::delivered; }));
    const auto second = a->send(toB, QStringLiteral("second"));
    ASSERT_TRUE(second);
    ASSERT_TRUE(waitUntil([&] { return b->received(toA).size() == 2; }));
    EXPECT_FALSE(b->find(toA, *second)->readAt()) << "received is not read";
    b->chat().markMessageRead(toA, *second, a->identity.x25519Public);
    ASSERT_TRUE(waitUntil([&] { return a->statusOf(toB, *second) == MessageStatus::read; }));

    // Both clients restart so every check below reads times and travel data loaded back from
    // storage.
    a->restart();
    b->restart();
    struct Case {
        const char *what;
        std::optional<Message> message;
        bool delivered, read;
        MessageSealing sealing;
    };
    // Only the sender's copies expect a delivery time, while both copies of the second expect a
    // read time.
    const Case cases[] = {
        {"A's first, which opened the session", a->find(toB, *first), true, false, MessageSealing::preKey},
        {"A's second, read by B", a->find(toB, *second), true, true, MessageSealing::ratchet},
        {"B's copy of the first", b->find(toA, *first), false, false, MessageSealing::preKey},
        {"B's copy of the second, which B read", b->find(toA, *second), false, true, MessageSealing::ratchet},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.message);
        EXPECT_EQ(c.message->deliveredAt().has_value(), c.delivered);
        EXPECT_EQ(c.message->readAt().has_value(), c.read);
        if (c.message->deliveredAt()) {
            EXPECT_GE(*c.message->deliveredAt(), start);
        }
        if (c.message->readAt()) {
            EXPECT_GE(*c.message->readAt(), c.message->deliveredAt().value_or(start));
        }
        EXPECT_EQ(c.message->travel().sealing, c.sealing);
        // Outgoing copies count one try and received copies zero; no message here was held back,
        // so none is marked as waited.
        EXPECT_EQ(c.message->travel().tries, c.message->isOutgoing() ? 1 : 0);
        EXPECT_FALSE(c.message->travel().waited);
    }
}

} // namespace
} // namespace corvane::testing
