// "Caught up": a client that connects is told once the relay has handed out
// everything it held for it, and by then every one of those messages has been
// filed; a receipt changes only a message this side sent to the contact that
// acknowledged it.

#include "ChatRelayFixture.h"

#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::testing;

namespace {

class ChatCaughtUpTest : public ChatRelayFixture {};

TEST_F(ChatCaughtUpTest, ConnectingIsCaughtUpOnlyOnceWhatWaitedHasBeenFiled)
{
    auto a = makeClient(dirA);
    const Identity bobIdentity = Identity::generate();
    {
        ChatClient first(dirB.path(), bobIdentity, relay.address());
        first.online(); // registers and puts up the pre-key bundle
    }
    const QString toB = a->chat().addChat(QStringLiteral("Bob"), bobIdentity.x25519Public);
    constexpr int kWaiting = 12;
    for (int i = 0; i < kWaiting; ++i) {
        ASSERT_TRUE(a->send(toB, QStringLiteral("while away %1").arg(i)));
    }

    ChatClient b(dirB.path(), bobIdentity, relay.address());
    EXPECT_FALSE(b.chat().isCaughtUp());
    qsizetype filedWhenCaughtUp = -1;
    QObject::connect(&b.chat(), &ChatNotifier::caughtUpChanged, &b.chat(), [&](bool caughtUp) {
        if (caughtUp && filedWhenCaughtUp < 0) {
            filedWhenCaughtUp = b.received(a->identity.userId).size();
        }
    });
    b.online();
    ASSERT_TRUE(waitUntil([&] { return b.chat().isCaughtUp(); }, 30000));
    EXPECT_EQ(filedWhenCaughtUp, kWaiting);

    // A reconnect starts over: not caught up until the relay says so again.
    b.chat().disconnect();
    ASSERT_TRUE(waitUntil([&] { return !b.chat().isCaughtUp(); }));
}

TEST_F(ChatCaughtUpTest, AReceiptOnlyChangesWhatThisSideSentToThatContact)
{
    auto a = makeClient(dirA);
    auto b = makeClient(dirB);
    auto c = makeClient(dirC);
    const QString toB = addContact(*a, *b);
    const QString toC = addContact(*a, *c);
    const auto toBId = a->send(toB, QStringLiteral("to Bob"));
    const auto toCId = a->send(toC, QStringLiteral("to Carol"));
    ASSERT_TRUE(toBId && toCId);
    ASSERT_TRUE(waitUntil([&] { return a->statusOf(toB, *toBId) == MessageStatus::delivered; }, 30000));
    ASSERT_TRUE(waitUntil([&] { return a->statusOf(toC, *toCId) == MessageStatus::delivered; }, 30000));

    // Bob names Carol's message, and the id of a message he sent himself.
    const auto fromB = b->send(a->identity.userId, QStringLiteral("from Bob"));
    ASSERT_TRUE(fromB);
    ASSERT_TRUE(waitUntil([&] { return a->received(toB).size() == 1; }));
    auto receiptFrom = [](const QString &sender, const QString &id) {
        protocol::Json f = protocol::Json::object();
        f["type"] = "receipt";
        f["message_id"] = id.toStdString();
        f["receipt_type"] = "read";
        f["sender_id"] = sender.toStdString();
        return f;
    };
    Q_EMIT a->chat().relay().messages(receiptFrom(b->identity.userId, *toCId));
    Q_EMIT a->chat().relay().messages(receiptFrom(b->identity.userId, *fromB));
    Q_EMIT a->chat().relay().messages(receiptFrom(b->identity.userId, *toBId));
    ASSERT_TRUE(waitUntil([&] { return a->statusOf(toB, *toBId) == MessageStatus::read; }));
    EXPECT_EQ(a->statusOf(toC, *toCId), MessageStatus::delivered);
    EXPECT_EQ(a->statusOf(toB, *fromB), MessageStatus::delivered);
}

} // namespace
