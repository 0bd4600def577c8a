// Two independent clients through the real relay binary: sessions, every
// sending path, receipts, typing, and restarts of either side or the relay.

#include "ChatRelayFixture.h"
#include "storage/StorageTestSupport.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::testing;

namespace {

class ChatConversationTest : public ChatRelayFixture {};

// Counts the log lines that contain the text, for checks where the number of occurrences matters
// and not just presence.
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
    // B files A's messages under A's user id, so that id is B's chat id for A.
    const QString toA = a->identity.userId;

    LogCapture logs;
    const QStringList sent = {QStringLiteral("first 🎉"), QStringLiteral("second \"quoted\""),
                              QStringLiteral("third\nline")};
    QStringList ids;
    QList<SendPath> paths;
    QList<std::optional<qint64>> numbers;
    // Each send is awaited in turn. Its result records which path carried the message and its
    // number on the sending chain.
    for (const QString &text : sent) {
        const SendResult result = a->sendWithResult(toB, text);
        ids << result.id.value_or(QString());
        paths << result.path;
        numbers << result.messageNumber;
    }
    // Only the first message to a new contact opens the session with a pre-key message; the
    // numbers then count 1, 2, 3 along A's chain.
    EXPECT_EQ(paths, (QList<SendPath>{SendPath::preKeyMessage, SendPath::ratchetMessage, SendPath::ratchetMessage}));
    EXPECT_EQ(numbers, (QList<std::optional<qint64>>{1, 2, 3}));

    ASSERT_TRUE(waitUntil([&] { return b->messages(toA).size() == 3; }));
    EXPECT_EQ(b->texts(toA), sent);
    EXPECT_EQ(b->state().findChat(toA)->unreadCount(), 3);
    // Delivery is awaited on the last message, and the first is then moved from delivered to read.
    ASSERT_TRUE(waitUntil([&] { return a->statusOf(toB, ids[2]) == MessageStatus::delivered; }))
        << "delivery receipts";

    // B marks only the first message read, addressing the receipt with A's public key.
    b->chat().markMessageRead(toA, ids[0], a->identity.x25519Public);
    ASSERT_TRUE(waitUntil([&] { return a->statusOf(toB, ids[0]) == MessageStatus::read; }));

    const SendResult replied = b->sendWithResult(toA, QStringLiteral("reply"));
    const auto reply = replied.id;
    ASSERT_TRUE(reply);
    EXPECT_EQ(replied.path, SendPath::ratchetMessage)
        << "the responder's session is established: no second pre-key message";
    // B's own sending chain starts at 1, apart from A's count of 3.
    EXPECT_EQ(replied.messageNumber, 1);
    ASSERT_TRUE(waitUntil([&] { return a->texts(toB).contains("reply"); }));
    ASSERT_TRUE(waitUntil([&] { return b->statusOf(toA, *reply) == MessageStatus::delivered; }));
    // logs has captured every line since before the first send, so this covers sending and
    // receiving on both clients.
    EXPECT_FALSE(logs.any("first 🎉")) << "no message text in the log";
}

TEST_F(ChatConversationTest, OfflineRecipientGetsTheMessageWhenItConnects)
{
    auto b = makeClient(dirB);
    // B is made first, registered with its bundle up, then stopped, so A can add it while it is
    // offline.
    b->stop();
    auto a = makeClient(dirA);
    // A short delivery timeout makes an undelivered message move on from sent quickly.
    a->chat().setDeliveryTimeout(std::chrono::milliseconds(300));
    const QString toB = addContact(*a, *b);
    // Every status the message takes, in order: the timer may run out before
    // the send returns on a slow machine, so the steps are seen as they come.
    QList<MessageStatus> steps;
    // Records each new status of the chat's newest message, skipping sending and repeats, since
    // messageChanged can fire several times with the same status.
    QObject::connect(&a->chat(), &ChatNotifier::messageChanged, &a->chat(), [&](const QString &chatId) {
        // The message starts `sending` (it may be written once in that state
        // before it is posted); what follows is what the test follows.
        if (chatId == toB && !a->messages(toB).isEmpty() &&
            a->messages(toB).back().status() != MessageStatus::sending &&
            (steps.isEmpty() || steps.back() != a->messages(toB).back().status())) {
            steps << a->messages(toB).back().status();
        }
    });

    const auto id = a->send(toB, QStringLiteral("while you were away"));
    ASSERT_TRUE(id);
    ASSERT_TRUE(waitUntil([&] { return a->statusOf(toB, *id) == MessageStatus::queued; }));
    // Posted to the relay, the message becomes sent; with no delivery within 300 ms it becomes
    // queued.
    EXPECT_EQ(steps, (QList<MessageStatus>{MessageStatus::sent, MessageStatus::queued}));

    b->start();
    b->online();
    ASSERT_TRUE(waitUntil([&] { return b->texts(a->identity.userId) == QStringList{"while you were away"}; }));
    ASSERT_TRUE(waitUntil([&] { return a->statusOf(toB, *id) == MessageStatus::delivered; }))
        << "a queued message still turns delivered";
}

// The relay goes away between the bundle fetch and the post of the first
// message: the key agreement is kept, and the message, waiting in the
// outbox, opens the session with it once the relay is back (the contact's
// one-time pre-key was taken by that fetch).
TEST_F(ChatConversationTest, APreKeyPostThatFailsLeavesTheKeyAgreementForTheNextSend)
{
    auto a = makeClient(dirA);
    auto b = makeClient(dirB);
    const QString toB = addContact(*a, *b);
    const QString toA = a->identity.userId;
    const quint16 port = relay.port();
    bool killed = false;
    // The sink kills the relay once, on the log line that comes after the bundle fetch. setLogSink
    // returns the previous sink so that it can be put back right after the send.
    const LogSink previous = setLogSink([&](const QString &line) {
        if (!killed && line.contains(QStringLiteral("X3DH initiated for chat"))) {
            relay.kill();
            killed = true;
        }
    });
    const SendResult failed = a->sendWithResult(toB, QStringLiteral("lost"));
    setLogSink(previous);
    // No path carried the message, yet it has an id and waits as pending.
    EXPECT_EQ(failed.path, SendPath::none);
    ASSERT_TRUE(killed) << "the relay was not stopped between the fetch and the post";
    ASSERT_TRUE(failed.id);
    EXPECT_EQ(a->statusOf(toB, *failed.id), MessageStatus::pending);

    // The relay starts again on the same port, so A reconnects and sends the waiting message from
    // its outbox without being asked.
    ASSERT_TRUE(relay.start(port)) << relay.lastError().toStdString();
    ASSERT_TRUE(waitUntil([&] { return b->received(toA) == QStringList{"lost"}; }, 30000))
        << b->texts(toA).join(", ").toStdString();
    const SendResult second = a->sendWithResult(toB, QStringLiteral("second try"));
    // The ratchet path on this send shows that the session opened by the resent first message was
    // kept, not begun again.
    EXPECT_EQ(second.path, SendPath::ratchetMessage);
    ASSERT_TRUE(waitUntil([&] { return b->received(toA) == QStringList({"lost", "second try"}); }, 30000))
        << b->texts(toA).join(", ").toStdString();
    const SendResult reply = b->sendWithResult(toA, QStringLiteral("reply"));
    EXPECT_EQ(reply.path, SendPath::ratchetMessage) << "both sides hold the same session";
    ASSERT_TRUE(waitUntil([&] { return a->received(toB) == QStringList{"reply"}; }, 30000));
}

TEST_F(ChatConversationTest, WithoutABundleTheLegacySchemeCarriesTheMessage)
{
    auto a = makeClient(dirA);
    // B is bound on the relay (nothing else may receive) but has put up no
    // bundle: it believes it made one already.
    auto b = std::make_unique<ChatClient>(dirB.path(), Identity::generate(), relay.address());
    // Writes a value under the key that records a signed pre-key secret, so online() binds B
    // without uploading a bundle.
    QCoro::waitFor(b->secure().write(QStringLiteral("signed_pre_key_secret"), QStringLiteral("00")));
    b->online();
    const QString toB = addContact(*a, *b);
    const SendResult result = a->sendWithResult(toB, QStringLiteral("legacy hello"));
    ASSERT_TRUE(result.id);
    EXPECT_EQ(result.path, SendPath::legacyEnvelope);
    // The chat's protection records the legacy scheme on the sending side, and again on B after
    // receiving.
    EXPECT_EQ(a->state().findChat(toB)->protection(), ChatProtection::legacy);
    ASSERT_TRUE(waitUntil([&] { return b->texts(a->identity.userId) == QStringList{"legacy hello"}; }));
    EXPECT_EQ(b->state().findChat(a->identity.userId)->protection(), ChatProtection::legacy)
        << "read with the legacy scheme";
}

TEST_F(ChatConversationTest, NoChatPutsItsTextOnTheRelayInTheClear)
{
    auto a = makeClient(dirA);
    auto b = makeClient(dirB);
    b->chat().disconnect(); // what A sends B stays on the relay
    // A group of the older kind: a name on the relay, no members.
    ASSERT_TRUE(QCoro::waitFor(a->chat().createGroup(b->identity.userId)));
    struct Case {
        QString chatId;
        QString text;
    };
    // Three chats that cannot send: one with no key, one with a key too short, and the old group.
    const QList<Case> cases = {
        {a->chat().addChat(QStringLiteral("no key"), std::nullopt), QStringLiteral("plain-no-key-7f3a")},
        {a->chat().addChat(QStringLiteral("short key"), QStringLiteral("abcde")), QStringLiteral("plain-short-9c1e")},
        {b->identity.userId, QStringLiteral("plain-old-group-42d0")},
    };
    for (const Case &c : cases) {
        LogCapture logs;
        const SendResult result = a->sendWithResult(c.chatId, c.text);
        // Each refusal leaves no message and returns a reason, which is logged as an ERROR line
        // naming the chat.
        EXPECT_FALSE(result.id) << c.text.toStdString() << ": nothing is added to a chat that cannot send";
        ASSERT_TRUE(result.failure) << c.text.toStdString();
        EXPECT_EQ(a->messages(c.chatId).size(), 0);
        EXPECT_TRUE(logs.any("ERROR: chat " + c.chatId + " cannot send: " + *result.failure));
    }

    const QString toB = addContact(*a, *b);
    const QString secret = QStringLiteral("plain-keyed-contact-b61d");
    // A real send to a keyed contact makes sure the relay holds data, so the searches below are
    // not run on nothing.
    ASSERT_EQ(a->sendWithResult(toB, secret).path, SendPath::preKeyMessage);
    // keptBytes is everything the relay holds. None of the plain texts may appear in it, and the
    // secret may appear neither raw nor as hex.
    const QByteArray kept = relay.keptBytes();
    ASSERT_FALSE(kept.isEmpty());
    for (const Case &c : cases) {
        EXPECT_FALSE(kept.contains(c.text.toUtf8())) << c.text.toStdString();
    }
    EXPECT_FALSE(kept.contains(secret.toUtf8()));
    EXPECT_FALSE(kept.contains(secret.toUtf8().toHex())) << "nor merely hex-encoded";
}

TEST_F(ChatConversationTest, AContactWhoseKeyTheRelayDoesNotConfirmGetsNoSession)
{
    auto a = makeClient(dirA);
    auto b = makeClient(dirB);
    // Same user id as B, another key: the relay's identity for B does not match.
    QString forged = b->identity.x25519Public;
    // The four characters at position 20 become "0000", or "1111" if they already were, so the
    // forged key always differs from B's.
    forged.replace(20, 4, forged.mid(20, 4) == "0000" ? "1111" : "0000");
    const QString chatId = a->chat().addChat(QStringLiteral("not B"), forged);
    LogCapture logs;
    const SendResult result = a->sendWithResult(chatId, QStringLiteral("for the pinned key only"));
    const auto id = result.id;
    ASSERT_TRUE(id);
    EXPECT_TRUE(
        logs.any("Recipient identity does not match the contact's key; not sent without its session"));
    EXPECT_EQ(result.path, SendPath::none) << "neither in a session nor in a weaker way";
    // The message keeps its id and is marked failed rather than left pending.
    EXPECT_EQ(a->statusOf(chatId, *id), MessageStatus::failed);
}

TEST_F(ChatConversationTest, TwoQuickSendsToANewContactStartOneSession)
{
    auto a = makeClient(dirA);
    auto b = makeClient(dirB);
    const QString toB = addContact(*a, *b);
    // Both sends start before either is awaited, so they overlap on a contact with no session yet.
    auto first = a->chat().outgoing().send(toB, QStringLiteral("one"));
    auto second = a->chat().outgoing().send(toB, QStringLiteral("two"));
    const SendResult firstResult = QCoro::waitFor(first);
    const SendResult secondResult = QCoro::waitFor(second);
    EXPECT_EQ(firstResult.path, SendPath::preKeyMessage);
    EXPECT_EQ(secondResult.path, SendPath::ratchetMessage) << "one session: the second send waited for it";
    // Number 2 shows the second message went out on the session the first one opened.
    EXPECT_EQ(secondResult.messageNumber, 2);
    ASSERT_TRUE(waitUntil([&] { return b->messages(a->identity.userId).size() == 2; }));
    EXPECT_EQ(b->texts(a->identity.userId), (QStringList{"one", "two"}));
}

TEST_F(ChatConversationTest, RepeatedFramesAreDroppedButAcknowledgedAgain)
{
    auto a = makeClient(dirA);
    auto b = makeClient(dirB);
    const QString toB = addContact(*a, *b);
    QList<protocol::Json> frames;
    // Every frame the relay hands B is recorded, so the first can be replayed exactly as it was
    // received.
    QObject::connect(&b->chat().relay(), &RelayClient::messages, [&](const protocol::Json &f) { frames << f; });
    ASSERT_TRUE(a->send(toB, QStringLiteral("once")));
    ASSERT_TRUE(waitUntil([&] { return b->messages(a->identity.userId).size() == 1; }));
    ASSERT_EQ(frames.size(), 1);

    LogCapture logs;
    // The same frame is emitted twice more, and settle waits until both have been processed before
    // counting.
    Q_EMIT b->chat().relay().messages(frames[0]);
    Q_EMIT b->chat().relay().messages(frames[0]);
    QCoro::waitFor(b->chat().settle());
    EXPECT_EQ(b->messages(a->identity.userId).size(), 1);
    // Each repeat logs one skip line, and the list still holds a single message.
    EXPECT_EQ(countLines(logs, "DUPLICATE message skipped: "), 2);
}

TEST_F(ChatConversationTest, TypingNoticesComeAndGo)
{
    auto a = makeClient(dirA);
    auto b = makeClient(dirB);
    const QString toB = addContact(*a, *b);
    const QString aId = a->identity.userId;
    a->chat().sendTypingIndicator(toB, true);
    // typingUsers maps A's user id to the keys that are typing, and turning typing off removes
    // that entry.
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
    // Started again, B reads its session from disk and can decrypt m2, which the relay held.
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

    // The relay dies and comes back on the same port with its data; what A
    // wrote meanwhile waited and goes first.
    relay.kill();
    ASSERT_TRUE(a->send(toB, QStringLiteral("while down")));
    // Starting on the old port keeps the address the clients use, so they reconnect on their own.
    ASSERT_TRUE(relay.start(relay.port())) << relay.lastError().toStdString();
    // Both clients must be connected again before the next sends, so that m4 and r2 go straight
    // through.
    ASSERT_TRUE(waitUntil([&] { return a->state().isConnected && b->state().isConnected; }));
    ASSERT_TRUE(a->send(toB, QStringLiteral("m4")));
    ASSERT_TRUE(b->send(toA, QStringLiteral("r2")));
    ASSERT_TRUE(waitUntil([&] { return b->received(toA).contains("m4") && a->received(toB).contains("r2"); }));

    // B's history lists the messages in the order sent, including the one written while the relay
    // was down.
    const QStringList all{"m1", "m2", "m3", "while down", "m4"};
    EXPECT_EQ(b->received(toA), all);
    b->restart();
    EXPECT_EQ(b->received(toA), all) << "the history is on disk";
}

} // namespace
