// Delivery that nothing breaks, through the real relay binary: receipts kept
// until stored, acknowledgements retried, ids that never collide, messages
// within the relay's body limit, and frames that do not decrypt.

#include "ChatRelayFixture.h"
#include "network/HttpCatcher.h"
#include "storage/StorageTestSupport.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::testing;

namespace {

class ChatDeliveryTest : public ChatRelayFixture {};

TEST_F(ChatDeliveryTest, AnAcknowledgementTheRelayMissedIsPostedAgain)
{
    auto a = makeClient(dirA);
    auto b = makeClient(dirB);
    const QString toB = addContact(*a, *b);
    // The relay goes down the moment B has the message, before B's
    // acknowledgement can reach it.
    const quint16 port = relay.port();
    const auto killer =
        QObject::connect(&b->chat(), &ChatNotifier::messageReceived, &b->chat(), [&] { relay.kill(); });
    const auto id = a->send(toB, QStringLiteral("ack me"));
    ASSERT_TRUE(id);
    ASSERT_TRUE(waitUntil([&] { return b->received(a->identity.userId).size() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return b->chat().pendingAcknowledgements() == 1; }));
    QObject::disconnect(killer);

    ASSERT_TRUE(relay.start(port)) << relay.lastError().toStdString();
    ASSERT_TRUE(waitUntil([&] { return a->statusOf(toB, *id) == MessageStatus::delivered; }, 20000));
    EXPECT_EQ(b->chat().pendingAcknowledgements(), 0);
    EXPECT_EQ(b->received(a->identity.userId).size(), 1);
}

TEST_F(ChatDeliveryTest, AReceiptIsKeptByTheRelayUntilTheSenderHasStoredIt)
{
    auto a = makeClient(dirA);
    auto b = makeClient(dirB);
    const QString toB = addContact(*a, *b);
    const QString toA = a->identity.userId;
    // B is away while A writes, and A is gone before B is back: the receipt
    // cannot reach A before A has ended.
    b->stop();
    const auto id = a->send(toB, QStringLiteral("will you tell me?"));
    ASSERT_TRUE(id);
    a->stop();
    b->start();
    b->online();
    ASSERT_TRUE(waitUntil([&] { return b->received(toA).size() == 1; }));
    QCoro::waitFor(b->chat().settle());

    // The receipt reaches A's socket, but A ends before storing it (its
    // files are not saved): the relay keeps the receipt.
    a->start();
    QList<protocol::Json> receipts;
    QObject::connect(&a->chat().relay(), &RelayClient::messages, [&](const protocol::Json &frame) {
        if (frame.value("type", "") == "receipt") {
            receipts << frame;
        }
    });
    a->chat().relay().connect(a->identity.userId);
    ASSERT_TRUE(waitUntil([&] { return receipts.size() == 1; }));
    a->chat().relay().disconnect();
    a->restart();

    a->online();
    ASSERT_TRUE(waitUntil([&] { return a->statusOf(toB, *id) == MessageStatus::delivered; }));
    QCoro::waitFor(a->chat().settle());
    a->restart();
    EXPECT_EQ(a->statusOf(toB, *id), MessageStatus::delivered) << "the new status is on disk";
}

TEST_F(ChatDeliveryTest, MessageIdsAreRandomAndRepeatsAreKnownBySenderAndId)
{
    auto a = makeClient(dirA);
    auto b = makeClient(dirB);
    QSet<QString> ids;
    for (int i = 0; i < 1000; ++i) {
        ids.insert(newMessageId());
    }
    EXPECT_EQ(ids.size(), 1000);
    for (const QString &id : ids) {
        ASSERT_EQ(id.size(), 32);
        ASSERT_TRUE(QByteArray::fromHex(id.toLatin1()).toHex() == id.toLatin1());
    }

    // Another sender reusing A's id neither hides A's message nor is hidden by it.
    const QString toB = addContact(*a, *b);
    QList<protocol::Json> frames;
    QObject::connect(&b->chat().relay(), &RelayClient::messages,
                     [&](const protocol::Json &f) { frames << f; });
    auto c = std::make_unique<ChatClient>(dirB.path() + "/c", Identity::generate(), relay.address());
    c->online();
    const auto fromA = a->send(toB, QStringLiteral("from A"));
    ASSERT_TRUE(fromA);
    ASSERT_TRUE(waitUntil([&] { return b->received(a->identity.userId).contains("from A"); }));
    protocol::Json clash = protocol::Json::object();
    clash["type"] = "message";
    clash["id"] = fromA->toStdString();
    clash["sender_pk"] = c->identity.x25519Public.toStdString();
    clash["ciphertext"] = "00";
    Q_EMIT b->chat().relay().messages(clash);
    QCoro::waitFor(b->chat().settle());
    EXPECT_EQ(b->messages(c->identity.userId).size(), 1) << "not taken for a repeat of A's message";
    ASSERT_TRUE(waitUntil([&] { return a->statusOf(toB, *fromA) == MessageStatus::delivered; }));
}

TEST_F(ChatDeliveryTest, TheLongestMessageGoesThroughAndALongerOneIsRefusedBeforeSending)
{
    auto a = makeClient(dirA);
    auto b = makeClient(dirB);
    const QString toB = addContact(*a, *b);
    const QString toA = a->identity.userId;
    // Four UTF-8 bytes (two UTF-16 units) a character, the most any
    // character takes; the limit counts characters.
    QString longest;
    for (qsizetype i = 0; i < ChatNotifier::kMaxMessageLength; ++i) {
        longest += QStringLiteral("\U0001F600");
    }
    for (int i = 0; i < 2; ++i) { // a pre-key message, then a ratchet message
        const auto id = a->send(toB, longest);
        ASSERT_TRUE(id);
        EXPECT_EQ(a->statusOf(toB, *id), MessageStatus::sent);
    }
    ASSERT_TRUE(waitUntil([&] { return b->received(toA).size() == 2; }));
    EXPECT_EQ(b->received(toA), (QStringList{longest, longest}));

    const QString tooLong = longest + QStringLiteral("x");
    LogCapture logs;
    EXPECT_FALSE(a->send(toB, tooLong)) << "refused, not posted";
    EXPECT_TRUE(logs.any("message of 10001 characters not sent: the most is 10000"));
    EXPECT_EQ(a->messages(toB).size(), 2);
}

TEST_F(ChatDeliveryTest, AFrameThatDoesNotDecryptShowsNoneOfItsText)
{
    auto a = makeClient(dirA);
    auto b = makeClient(dirB);
    const QString toA = a->identity.userId;
    const QStringList forged = {QStringLiteral("click http://evil.example now"), QStringLiteral("00ff"),
                                QStringLiteral("not hex at all")};
    int n = 0;
    for (const QString &ciphertext : forged) {
        protocol::Json frame = protocol::Json::object();
        frame["type"] = "message";
        frame["id"] = "forged-" + std::to_string(++n);
        frame["sender_pk"] = a->identity.x25519Public.toStdString();
        frame["ciphertext"] = ciphertext.toStdString();
        Q_EMIT b->chat().relay().messages(frame);
    }
    QCoro::waitFor(b->chat().settle());
    ASSERT_EQ(b->messages(toA).size(), 3);
    for (const Message &message : b->messages(toA)) {
        EXPECT_FALSE(message.text()) << message.text()->toStdString();
    }
}

// A receipt can overtake the answer to its message's post (a quick
// recipient, a slow answer). The relay here is a stand-in that holds the
// post until the receipt is in. A sealed message gets its final id only when
// the post is done, so its receipt arrives for an id the store does not know
// yet.
TEST(ChatReceiptBeforeTheAnswer, TheMessageEndsDeliveredAndTheReceiptIsTakenOnce)
{
    {
        QTemporaryDir dir;
        test::HttpCatcher catcher;
        ChatClient c(dir.path(), Identity::generate(), catcher.address());
        c.online();
        const std::optional<QString> peerKey = Identity::generate(false).x25519Public;
        const QString chatId = c.chat().addChat(QStringLiteral("peer"), peerKey);
        if (peerKey) { // a contact without a bundle: the legacy envelope, whose id comes from sealing
            catcher.answersFor = {
                {"/identity/", {200, R"({"status":"ok","user_id":")" + chatId.toUtf8() + R"(","x25519_public_key":")" +
                                      peerKey->toUtf8() + R"("})"}},
                {"/prekey/", {404, R"({"status":"error","error":"no bundle"})"}}};
        }
        catcher.holdTarget = "/send";
        auto sending = c.chat().sendMessage(chatId, QStringLiteral("quick"));
        auto sendPost = [&]() -> const test::CaughtRequest * {
            for (const auto &request : catcher.requests) {
                if (request.target == "/send") {
                    return &request;
                }
            }
            return nullptr;
        };
        ASSERT_TRUE(waitUntil([&] { return sendPost() != nullptr; }, 30000));
        const QString id =
            QString::fromStdString(protocol::Json::parse(sendPost()->body.toStdString()).value("id", ""));
        ASSERT_FALSE(id.isEmpty());

        protocol::Json receipt = {{"type", "receipt"}, {"message_id", id.toStdString()}, {"receipt_type", "delivered"}};
        Q_EMIT c.chat().relay().messages(receipt);
        catcher.release();
        EXPECT_EQ(QCoro::waitFor(std::move(sending)), std::optional(id));
        ASSERT_TRUE(waitUntil([&] { return c.statusOf(chatId, id) == MessageStatus::delivered; }, 30000))
            << "the receipt was lost";
        QCoro::waitFor(c.chat().settle());
        EXPECT_EQ(c.chat().pendingAcknowledgements(), 0);
        qsizetype receiptAcks = 0;
        for (const auto &request : catcher.requests) {
            receiptAcks += request.target == "/ack/receipt" && request.body.contains(id.toUtf8());
        }
        EXPECT_EQ(receiptAcks, 1) << "the relay is told once the status is stored";
    }
}

} // namespace
