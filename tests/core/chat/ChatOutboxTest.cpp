// What the user writes is kept until it has gone out: the outbox.
#include "ChatRelayFixture.h"
#include "network/RelayProxy.h"
#include "storage/StorageTestSupport.h"

#include <QDir>
#include <QFileInfo>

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
    for (const QString &text : written) {
        const MessageTravel travel = byText(*a, toB, text)->travel();
        EXPECT_TRUE(travel.waited) << text.toStdString();
        EXPECT_GE(travel.tries, 1) << "each round in the outbox counts";
        EXPECT_NE(travel.sealing, MessageSealing::unknown);
    }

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
    const MessageTravel travel = byText(*a, toC, QStringLiteral("hello C"))->travel();
    EXPECT_EQ(travel.tries, 2) << "refused once, then retried";
    EXPECT_EQ(travel.sealing, MessageSealing::preKey);
}

TEST_F(ChatOutboxTest, ARetryPostsTheSameFrameSoAPostWhoseAnswerWasLostArrivesOnce)
{
    // A reaches the relay through a proxy that can lose the relay's answers:
    // the relay stores the frame, A hears nothing back and tries again. B is
    // away meanwhile, so no receipt ends the retries; every copy waits for it.
    test::RelayProxy proxy(relay.port());
    auto a = std::make_unique<ChatClient>(dirA.path(), Identity::generate(), proxy.address());
    a->online();
    auto b = makeClient(dirB);
    const QString toB = addContact(*a, *b);
    const QString toA = a->identity.userId;
    b->chat().disconnect();

    // The session's first message: every answer is lost, and A is restarted
    // while it waits.
    proxy.loseAnswers("POST", "/send", 1000);
    const SendResult first = a->sendWithResult(toB, QStringLiteral("first"));
    ASSERT_TRUE(first.id);
    EXPECT_EQ(first.path, SendPath::none);
    // The frame is kept with the message, sealed like its text, in whichever
    // of the history's files holds it.
    const QDir data(Profile::inDirectory(dirA.path()).dataDir());
    for (const QFileInfo &file : data.entryInfoList(QDir::Files)) {
        EXPECT_FALSE(readAll(file.filePath()).contains("\"frame\"")) << file.fileName().toStdString();
    }
    EXPECT_TRUE(a->messages(toB).constLast().encryptedPayload());
    ASSERT_TRUE(waitUntil([&] { return proxy.lost() >= 2; }, 30000)) << "posted again, answer lost again";
    a->restart();
    proxy.loseAnswers("POST", "/send", 0);
    a->online();
    ASSERT_TRUE(waitUntil([&] { return a->statusOf(toB, *first.id) == MessageStatus::sent; }, 30000))
        << "every post went under the id it first had";

    // A message of the running session: its first answer is lost.
    proxy.loseAnswers("POST", "/send", 1);
    const SendResult second = a->sendWithResult(toB, QStringLiteral("second"));
    ASSERT_TRUE(second.id);
    EXPECT_EQ(second.path, SendPath::none);
    ASSERT_TRUE(waitUntil([&] { return a->statusOf(toB, *second.id) == MessageStatus::sent; }, 30000));
    EXPECT_GE(proxy.lost(), 3);

    // The relay holds every copy; B files each message once, before and
    // after a restart, and the retries did not move the ratchet on.
    b->online();
    ASSERT_TRUE(waitUntil([&] {
        return a->statusOf(toB, *first.id) == MessageStatus::delivered &&
               a->statusOf(toB, *second.id) == MessageStatus::delivered;
    }));
    ASSERT_TRUE(a->send(toB, QStringLiteral("after")));
    ASSERT_TRUE(waitUntil([&] { return b->received(toA).size() >= 3; }));
    const QStringList expected{"first", "second", "after"};
    EXPECT_EQ(b->received(toA), expected);
    b->restart();
    EXPECT_EQ(b->received(toA), expected);

    // Once the relay took them, the frames are not kept.
    a->restart();
    for (const Message &message : a->messages(toB)) {
        EXPECT_FALSE(message.encryptedPayload()) << message.text()->toStdString();
    }
}

} // namespace
} // namespace corvane::testing
