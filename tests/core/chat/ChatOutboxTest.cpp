// What the user writes is kept until it has gone out: the outbox.
#include "ChatRelayFixture.h"

namespace corvane::testing {
namespace {

class ChatOutboxTest : public ChatRelayFixture {
protected:
    static std::optional<Message> byText(const ChatClient &client, const QString &chatId, const QString &text)
    {
        for (const Message &message : client.messages(chatId)) {
            if (message.text() == text) {
                return message;
            }
        }
        return std::nullopt;
    }

    static QList<MessageStatus> statuses(const ChatClient &client, const QString &chatId)
    {
        QList<MessageStatus> out;
        for (const Message &message : client.messages(chatId)) {
            out << message.status();
        }
        return out;
    }
};

TEST_F(ChatOutboxTest, WrittenWhileTheRelayIsDownGoOutInOrderExactlyOnceAfterARestart)
{
    const quint16 port = relay.port();
    auto a = makeClient(dirA);
    auto b = makeClient(dirB);
    const QString toB = addContact(*a, *b);
    const QString toA = a->identity.userId;

    relay.kill();
    ASSERT_TRUE(waitUntil([&] { return !a->state().isConnected; }));
    const QStringList written{"one", "two", "three"};
    for (const QString &text : written) {
        const SendResult result = a->sendWithResult(toB, text);
        ASSERT_TRUE(result.id) << text.toStdString();
        EXPECT_EQ(result.path, SendPath::none);
        EXPECT_EQ(a->statusOf(toB, *result.id), MessageStatus::pending);
    }
    EXPECT_EQ(a->state().findChat(toB)->lastMessage(), QStringLiteral("three")) << "the tile shows what waits";

    // The app is closed and opened again while the relay is still down.
    a->restart();
    EXPECT_EQ(a->texts(toB), written);
    EXPECT_EQ(statuses(*a, toB), QList<MessageStatus>(3, MessageStatus::pending));
    a->online();

    ASSERT_TRUE(relay.start(port)) << relay.lastError().toStdString();
    ASSERT_TRUE(waitUntil([&] { return b->received(toA).size() >= 3; }, 30000)) << b->received(toA).size();
    ASSERT_TRUE(waitUntil([&] { return statuses(*a, toB) == QList<MessageStatus>(3, MessageStatus::delivered); },
                          30000));
    EXPECT_EQ(b->received(toA), written);

    // Nothing comes twice, neither now nor after B's restart.
    ASSERT_TRUE(a->send(toB, QStringLiteral("after")));
    ASSERT_TRUE(waitUntil([&] { return b->received(toA).size() == 4; }));
    b->restart();
    EXPECT_EQ(b->received(toA), written + QStringList{"after"});
}

TEST_F(ChatOutboxTest, ARefusalThatCannotPassFailsAndRetryOrDeleteFollow)
{
    auto a = makeClient(dirA);
    // C's key, before C has ever been on the relay: the relay does not know it.
    const Identity c = Identity::generate();
    const QString toC = a->chat().addChat(QStringLiteral("C"), c.x25519Public);
    const SendResult refused = a->sendWithResult(toC, QStringLiteral("hello C"));
    ASSERT_TRUE(refused.id);
    EXPECT_EQ(a->statusOf(toC, *refused.id), MessageStatus::failed);
    EXPECT_EQ(refused.sessionError, SessionStartError::contactUnknown);
    const SendResult second = a->sendWithResult(toC, QStringLiteral("to be deleted"));
    ASSERT_TRUE(second.id);
    ASSERT_EQ(a->statusOf(toC, *second.id), MessageStatus::failed);

    // Deleted: gone from the chat, its tile and the history.
    EXPECT_TRUE(a->chat().deleteUnsentMessage(toC, *second.id));
    EXPECT_EQ(a->texts(toC), QStringList{"hello C"});
    EXPECT_EQ(a->state().findChat(toC)->lastMessage(), QStringLiteral("hello C"));

    // C comes: the retried message goes out.
    auto cClient = std::make_unique<ChatClient>(dirC.path(), c, relay.address());
    cClient->online();
    a->chat().retryMessage(toC, *refused.id);
    ASSERT_TRUE(waitUntil([&] { return cClient->received(a->identity.userId) == QStringList{"hello C"}; }));
    ASSERT_TRUE(waitUntil([&] {
        const auto sent = byText(*a, toC, QStringLiteral("hello C"));
        return sent && sent->status() == MessageStatus::delivered;
    }));
    EXPECT_FALSE(a->chat().deleteUnsentMessage(toC, byText(*a, toC, QStringLiteral("hello C"))->id()))
        << "a message that went out is not deleted as unsent";

    a->restart();
    EXPECT_EQ(a->texts(toC), QStringList{"hello C"}) << "the deletion is on disk";
}

} // namespace
} // namespace corvane::testing
