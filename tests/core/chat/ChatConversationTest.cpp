// Two independent clients through the real relay binary: sessions, every
// sending path, receipts, typing, and restarts of either side or the relay.

#include "ChatTestSupport.h"
#include "network/RelayProcess.h"
#include "storage/StorageTestSupport.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::testing;

namespace {

class ChatConversationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(test::RelayProcess::available());
        ASSERT_TRUE(relay.start()) << relay.lastError().toStdString();
    }

    std::unique_ptr<ChatClient> makeClient(QTemporaryDir &dir, bool withSigningKey = true)
    {
        auto client = std::make_unique<ChatClient>(dir.path(), Identity::generate(withSigningKey), relay.address());
        client->online();
        return client;
    }

    // `from` adds `to` as a contact by key; gives the chat id.
    static QString addContact(ChatClient &from, const ChatClient &to)
    {
        return from.chat().addChat(QStringLiteral("peer"), to.identity.x25519Public);
    }

    test::RelayProcess relay;
    QTemporaryDir dirA;
    QTemporaryDir dirB;
};

int countLines(const LogCapture &logs, const QString &part)
{
    return int(std::count_if(logs.lines().cbegin(), logs.lines().cend(),
                             [&](const QString &line) { return line.contains(part); }));
}

TEST_F(ChatConversationTest, SessionOpensWithAPreKeyMessageAndCarriesRepliesAndReceipts)
{
    auto a = makeClient(dirA);
    auto b = makeClient(dirB);
    const QString toB = addContact(*a, *b);
    const QString toA = a->identity.userId;

    LogCapture logs;
    const QStringList sent = {QStringLiteral("first 🎉"), QStringLiteral("second \"quoted\""),
                              QStringLiteral("third\nline")};
    QStringList ids;
    for (const QString &text : sent) {
        ids << a->send(toB, text).value_or(QString());
    }
    EXPECT_EQ(countLines(logs, "Sent PreKeyMessage (X3DH): "), 1);
    EXPECT_TRUE(logs.any(QStringLiteral("Sent Double Ratchet message: ") + ids[1] + " msgNum=2"));
    EXPECT_TRUE(logs.any(QStringLiteral("Sent Double Ratchet message: ") + ids[2] + " msgNum=3"));

    ASSERT_TRUE(waitUntil([&] { return b->messages(toA).size() == 3; }));
    EXPECT_EQ(b->texts(toA), sent);
    EXPECT_EQ(b->state().findChat(toA)->unreadCount(), 3);
    ASSERT_TRUE(waitUntil([&] { return a->statusOf(toB, ids[2]) == MessageStatus::delivered; }))
        << "delivery receipts";

    b->chat().markMessageRead(toA, ids[0], a->identity.x25519Public);
    ASSERT_TRUE(waitUntil([&] { return a->statusOf(toB, ids[0]) == MessageStatus::read; }));

    const auto reply = b->send(toA, QStringLiteral("reply"));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(logs.any(QStringLiteral("Sent Double Ratchet message: ") + *reply + " msgNum=1"))
        << "the responder's session is established: no second pre-key message";
    ASSERT_TRUE(waitUntil([&] { return a->texts(toB).contains("reply"); }));
    ASSERT_TRUE(waitUntil([&] { return b->statusOf(toA, *reply) == MessageStatus::delivered; }));
    EXPECT_FALSE(logs.any("first 🎉")) << "no message text in the log";
}

TEST_F(ChatConversationTest, OfflineRecipientGetsTheMessageWhenItConnects)
{
    auto b = makeClient(dirB);
    b->stop();
    auto a = makeClient(dirA);
    a->chat().setDeliveryTimeout(std::chrono::milliseconds(300));
    const QString toB = addContact(*a, *b);

    const auto id = a->send(toB, QStringLiteral("while you were away"));
    ASSERT_TRUE(id);
    EXPECT_EQ(a->statusOf(toB, *id), MessageStatus::sent);
    ASSERT_TRUE(waitUntil([&] { return a->statusOf(toB, *id) == MessageStatus::queued; }));

    b->start();
    b->online();
    ASSERT_TRUE(waitUntil([&] { return b->texts(a->identity.userId) == QStringList{"while you were away"}; }));
    ASSERT_TRUE(waitUntil([&] { return a->statusOf(toB, *id) == MessageStatus::delivered; }))
        << "a queued message still turns delivered";
}

TEST_F(ChatConversationTest, WithoutABundleTheLegacySchemeCarriesTheMessage)
{
    auto a = makeClient(dirA);
    // B is bound on the relay (nothing else may receive) but has put up no
    // bundle: it believes it made one already.
    auto b = std::make_unique<ChatClient>(dirB.path(), Identity::generate(), relay.address());
    QCoro::waitFor(b->secure().write(QStringLiteral("signed_pre_key_secret"), QStringLiteral("00")));
    b->online();
    const QString toB = addContact(*a, *b);
    LogCapture logs;
    ASSERT_TRUE(a->send(toB, QStringLiteral("legacy hello")));
    EXPECT_TRUE(logs.any("Recipient pre-key bundle not found, falling back to legacy DH"));
    EXPECT_TRUE(logs.any("Sent with legacy DH"));
    ASSERT_TRUE(waitUntil([&] { return b->texts(a->identity.userId) == QStringList{"legacy hello"}; }));
    EXPECT_TRUE(logs.any("Decrypted with legacy DH: 12"));
}

TEST_F(ChatConversationTest, AChatWithoutAKeySendsInTheClear)
{
    auto a = makeClient(dirA);
    auto b = makeClient(dirB);
    // A group named like B's user id: a chat without a contact key addressed to B.
    ASSERT_TRUE(QCoro::waitFor(a->chat().createGroup(b->identity.userId)));
    LogCapture logs;
    const auto id = a->send(b->identity.userId, QStringLiteral("plain <text> & \"more\""));
    ASSERT_TRUE(id);
    EXPECT_TRUE(logs.any("WARNING: no peerPublicKey, sending unencrypted"));
    EXPECT_EQ(a->statusOf(b->identity.userId, *id), MessageStatus::sent);
    // The receiver knows no key scheme for it: text in the clear is never
    // shown as if it came from the contact.
    ASSERT_TRUE(waitUntil([&] { return b->messages(a->identity.userId).size() == 1; }));
    EXPECT_EQ(b->texts(a->identity.userId), QStringList{QStringLiteral("<none>")});
}

TEST_F(ChatConversationTest, AContactWhoseKeyTheRelayDoesNotConfirmGetsNoSession)
{
    auto a = makeClient(dirA);
    auto b = makeClient(dirB);
    // Same user id as B, another key: the relay's identity for B does not match.
    QString forged = b->identity.x25519Public;
    forged.replace(20, 4, forged.mid(20, 4) == "0000" ? "1111" : "0000");
    const QString chatId = a->chat().addChat(QStringLiteral("not B"), forged);
    LogCapture logs;
    const auto id = a->send(chatId, QStringLiteral("for the pinned key only"));
    ASSERT_TRUE(id);
    EXPECT_TRUE(
        logs.any("Recipient identity does not match the contact's key; not sent without its session"));
    EXPECT_FALSE(logs.any("Sent PreKeyMessage"));
    EXPECT_FALSE(logs.any("Sent with legacy DH"));
    EXPECT_EQ(a->statusOf(chatId, *id), MessageStatus::failed);
}

TEST_F(ChatConversationTest, TwoQuickSendsToANewContactStartOneSession)
{
    auto a = makeClient(dirA);
    auto b = makeClient(dirB);
    const QString toB = addContact(*a, *b);
    LogCapture logs;
    auto first = a->chat().sendMessage(toB, QStringLiteral("one"));
    auto second = a->chat().sendMessage(toB, QStringLiteral("two"));
    QCoro::waitFor(first);
    QCoro::waitFor(second);
    EXPECT_EQ(countLines(logs, "X3DH initiated for chat "), 1);
    EXPECT_EQ(countLines(logs, "Sent PreKeyMessage (X3DH): "), 1);
    ASSERT_TRUE(waitUntil([&] { return b->messages(a->identity.userId).size() == 2; }));
    EXPECT_EQ(b->texts(a->identity.userId), (QStringList{"one", "two"}));
}

TEST_F(ChatConversationTest, RepeatedFramesAreDroppedButAcknowledgedAgain)
{
    auto a = makeClient(dirA);
    auto b = makeClient(dirB);
    const QString toB = addContact(*a, *b);
    QList<protocol::Json> frames;
    QObject::connect(&b->chat().relay(), &RelayClient::messages, [&](const protocol::Json &f) { frames << f; });
    ASSERT_TRUE(a->send(toB, QStringLiteral("once")));
    ASSERT_TRUE(waitUntil([&] { return b->messages(a->identity.userId).size() == 1; }));
    ASSERT_EQ(frames.size(), 1);

    LogCapture logs;
    Q_EMIT b->chat().relay().messages(frames[0]);
    Q_EMIT b->chat().relay().messages(frames[0]);
    QCoro::waitFor(b->chat().settle());
    EXPECT_EQ(b->messages(a->identity.userId).size(), 1);
    EXPECT_EQ(countLines(logs, "DUPLICATE message skipped: "), 2);
}

TEST_F(ChatConversationTest, TypingNoticesComeAndGo)
{
    auto a = makeClient(dirA);
    auto b = makeClient(dirB);
    const QString toB = addContact(*a, *b);
    const QString aId = a->identity.userId;
    a->chat().sendTypingIndicator(toB, true);
    ASSERT_TRUE(waitUntil([&] { return b->state().typingUsers.value(aId).contains(a->identity.x25519Public); }));
    a->chat().sendTypingIndicator(toB, false);
    ASSERT_TRUE(waitUntil([&] { return !b->state().typingUsers.contains(aId); }));
}

TEST_F(ChatConversationTest, RestartsOfEitherClientOrTheRelayLoseNothing)
{
    auto a = makeClient(dirA);
    auto b = makeClient(dirB);
    const QString toB = addContact(*a, *b);
    const QString toA = a->identity.userId;
    ASSERT_TRUE(a->send(toB, QStringLiteral("m1")));
    ASSERT_TRUE(waitUntil([&] { return b->received(toA).size() == 1; }));

    // B is down while A writes; B comes back with its session from disk.
    b->stop();
    ASSERT_TRUE(a->send(toB, QStringLiteral("m2")));
    b->start();
    b->online();
    ASSERT_TRUE(waitUntil([&] { return b->received(toA).size() == 2; }));
    ASSERT_TRUE(b->send(toA, QStringLiteral("r1")));
    ASSERT_TRUE(waitUntil([&] { return a->received(toB).contains("r1"); }));

    // A restarts and writes on the stored session.
    a->restart();
    a->online();
    ASSERT_TRUE(a->send(toB, QStringLiteral("m3")));
    ASSERT_TRUE(waitUntil([&] { return b->received(toA).size() == 3; }));

    // The relay dies and comes back on the same port with its data.
    relay.kill();
    const auto lost = a->send(toB, QStringLiteral("while down"));
    ASSERT_TRUE(relay.start(relay.port())) << relay.lastError().toStdString();
    ASSERT_TRUE(waitUntil([&] { return a->state().isConnected && b->state().isConnected; }));
    ASSERT_TRUE(a->send(toB, QStringLiteral("m4")));
    ASSERT_TRUE(b->send(toA, QStringLiteral("r2")));
    ASSERT_TRUE(waitUntil([&] { return b->received(toA).contains("m4") && a->received(toB).contains("r2"); }));
    EXPECT_EQ(a->statusOf(toB, lost.value_or(QString())), MessageStatus::failed);

    EXPECT_EQ(b->received(toA), (QStringList{"m1", "m2", "m3", "m4"}));
    b->restart();
    EXPECT_EQ(b->received(toA), (QStringList{"m1", "m2", "m3", "m4"})) << "the history is on disk";
}

} // namespace
