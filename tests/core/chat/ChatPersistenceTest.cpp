// The chat store on its own: what it keeps on disk, how it reads what older
// versions left, and how it files frames (the relay link is pointed at a
// closed port, so frames are handed in directly).

#include "ChatTestSupport.h"
#include "storage/StorageTestSupport.h"
#include "protocol/Hex.h"
#include "stores/chat/history/ChatStorageCodec.h"

#include <QDir>
#include <QTemporaryDir>

#include <SQLiteCpp/SQLiteCpp.h>

#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::testing;

namespace {

// Offline: frames are filed once the history and the sessions (stored in it)
// are loaded; with no relay to reach, connecting changes nothing for them.
class ChatPersistenceTest : public OfflineChatFixture {
protected:
    static void readyForFrames(ChatClient &c) { c.online(); }
    QString historyPath() const { return profile().dataDir() + QStringLiteral("/history.sqlite"); }
};

TEST_F(ChatPersistenceTest, OlderKeysMoveToTheCurrentOnesOnce)
{
    const Chat chat({.id = QStringLiteral("c1"), .name = QStringLiteral("Old")});
    const Message message({.id = QStringLiteral("m1"), .chatId = QStringLiteral("c1"), .senderId = QStringLiteral("x"),
                           .text = QStringLiteral("hi"), .timestamp = QDateTime::fromMSecsSinceEpoch(5)});
    {
        PreferencesStore prefs(Profile::inDirectory(dir.path()));
        prefs.setString(QStringLiteral("cv_chats"), encodeChats({chat}));
        prefs.setString(QStringLiteral("cv_messages"), encodeMessages({{QStringLiteral("c1"), {message}}}));
        // A current chat list wins over the older one, which stays untouched.
        prefs.setString(QStringLiteral("cv_chats_1"), encodeChats({Chat({.id = "c2", .name = "New"})}));
    }
    auto c = client();
    ASSERT_EQ(c->state().chats.size(), 1);
    EXPECT_EQ(c->state().chats[0].name(), "New");
    EXPECT_EQ(c->texts("c1"), QStringList{"hi"});
    EXPECT_TRUE(c->state().receivedMessageIds.contains("m1"));
    // Moved into the history: none of the keys stays behind.
    for (const char *key : {"cv_chats_1", "cv_messages_1", "cv_chats", "cv_messages"}) {
        EXPECT_FALSE(c->prefs().containsKey(key)) << key;
    }
    c->restart();
    EXPECT_EQ(c->state().chats.size(), 1);
    EXPECT_EQ(c->texts("c1"), QStringList{"hi"});
}

TEST_F(ChatPersistenceTest, OneBadChatRecordIsSkippedAndReported)
{
    {
        PreferencesStore prefs(Profile::inDirectory(dir.path()));
        prefs.setString(QStringLiteral("cv_chats_1"), QStringLiteral(R"([{"id":"a","name":"A"},{"id":"b"}])"));
        prefs.setString(QStringLiteral("cv_messages_1"), encodeMessages({{"a", {Message({.id = "m", .chatId = "a", .timestamp = QDateTime::fromMSecsSinceEpoch(1)})}}}));
    }
    LogCapture logs;
    auto c = client();
    ASSERT_EQ(c->state().chats.size(), 1);
    EXPECT_EQ(c->state().chats[0].id(), "a");
    EXPECT_EQ(c->messages("a").size(), 1) << "one bad record costs nothing else";
    ASSERT_TRUE(c->chat().history().damage());
    EXPECT_EQ(c->chat().history().damage()->skippedRecords, 1);
    EXPECT_TRUE(logs.any("WARNING: 1 stored chats or messages cannot be read")) << logs.joined().toStdString();
}

TEST_F(ChatPersistenceTest, ChangesSurviveARestart)
{
    auto c = client();
    const QString eightOnly = c->chat().addChat("Eight", QStringLiteral("12345678"));
    EXPECT_NE(eightOnly, "12345678") << "a key of 8 characters or fewer gives a time-based id";
    const QString keyed = c->chat().addChat("Nine", QStringLiteral("123456789"));
    EXPECT_EQ(keyed, "12345678");
    const QString gone = c->chat().addChat("Gone", Identity::generate(false).x25519Public);
    // A burst of changes: the saves coalesce, the last state is what is stored.
    for (int i = 0; i < 200; ++i) {
        c->chat().addChat(QStringLiteral("n%1").arg(i), std::nullopt);
    }
    readyForFrames(*c);
    Q_EMIT c->chat().relay().messages(messageFrame("in1", QStringLiteral("123456789"), "zz"));
    ASSERT_TRUE(waitUntil([&] { return c->state().findChat(keyed)->unreadCount() == 1; }));
    c->chat().markRead(keyed);
    c->chat().markVerified(keyed);
    c->chat().deleteChat(gone);

    c->restart();
    const Chat *chat = c->state().findChat(keyed);
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->unreadCount(), 0) << "markRead is saved";
    EXPECT_EQ(chat->peerTrustLevel(), TrustLevel::verified);
    EXPECT_FALSE(c->state().findChat(gone));
    EXPECT_EQ(c->state().chats.size(), 202);
    EXPECT_EQ(c->state().chats.front().name(), "n199");
}

TEST_F(ChatPersistenceTest, FramesWaitForTheLoadAndRepeatsAreDropped)
{
    {
        auto c = client();
        readyForFrames(*c);
        Q_EMIT c->chat().relay().messages(messageFrame("stored", QStringLiteral("abcdef0123"), "aa"));
        ASSERT_TRUE(waitUntil([&] { return c->messages("abcdef01").size() == 1; }));
    }
    auto c = client();
    LogCapture logs;
    Q_EMIT c->chat().relay().messages(messageFrame("stored", QStringLiteral("abcdef0123"), "aa"));
    Q_EMIT c->chat().relay().messages(messageFrame("fresh", QStringLiteral("abcdef0123"), "bb"));
    ASSERT_TRUE(waitUntil([&] { return c->messages("abcdef01").size() == 2; }));
    EXPECT_TRUE(logs.any("DUPLICATE message skipped: stored"));
    Q_EMIT c->chat().relay().messages(messageFrame("fresh", QStringLiteral("abcdef0123"), "bb"));
    QTest::qWait(50);
    EXPECT_EQ(c->messages("abcdef01").size(), 2);
}

TEST_F(ChatPersistenceTest, UndecryptableMessagesKeepNoneOfTheFramesText)
{
    auto c = client();
    readyForFrames(*c);
    LogCapture logs;
    const QString sender = Identity::generate(false).x25519Public;
    Q_EMIT c->chat().relay().messages(messageFrame("m1", sender, "0123456789abcdefghijklmnop"));
    Q_EMIT c->chat().relay().messages(messageFrame("m2", QString(), "short"));
    ASSERT_TRUE(waitUntil([&] { return c->state().chats.size() == 2; }));

    const Chat &fromKey = *c->state().findChat(sender.left(8));
    EXPECT_EQ(fromKey.name(), sender.left(12));
    EXPECT_EQ(fromKey.peerPublicKey(), sender);
    EXPECT_EQ(fromKey.lastMessage(), QStringLiteral("🔒 Encrypted message"));
    EXPECT_EQ(c->texts(sender.left(8)), QStringList{QStringLiteral("<none>")});
    EXPECT_EQ(c->state().chats.front().id(), "") << "no sender key: a chat with an empty id, newest first";
    EXPECT_EQ(c->texts(""), QStringList{QStringLiteral("<none>")});
    EXPECT_TRUE(logs.any("WARNING: cannot decrypt — missing secret key or sender_pk"));
    EXPECT_FALSE(logs.any("0123456789abcdef")) << "no message content in the log";
}

// A peer's ratchet message as the relay hands it out.
protocol::Json ratchetFrame(const QString &senderKey, const QString &messageJson)
{
    protocol::Json frame = protocol::Json::object();
    frame["type"] = "message";
    frame["id"] = protocol::Json::parse(messageJson.toStdString())["id"];
    frame["sender_pk"] = senderKey.toStdString();
    frame["ciphertext"] = protocol::toHex(messageJson.toStdString());
    frame["nonce"] = "";
    frame["timestamp"] = QDateTime::currentMSecsSinceEpoch();
    return frame;
}

int sessionRows(const QString &historyPath)
{
    SQLite::Database db(historyPath.toStdString(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT count(*) FROM sessions").getInt();
}

// A peer with a Double Ratchet session with `me`, made the way X3DH makes
// one; this side's half is kept where an earlier version kept it (the secure
// key store).
class RatchetPeer {
public:
    RatchetPeer(const Identity &me, const Profile &profile)
    {
        const CryptoFFI &crypto = realCrypto();
        const CryptoMap signedPreKey = crypto.generateKeypair();
        const CryptoMap agreed = crypto.x3dhInitiate(identity.x25519Secret, identity.x25519Public, me.x25519Public,
                                                     signedPreKey.value("public_key"), std::nullopt);
        const QString responder = crypto.x3dhRespond(me.x25519Secret, signedPreKey.value("secret_key"), std::nullopt,
                                                     identity.x25519Public, agreed.value("ephemeral_public"));
        m_state = crypto.ratchetInit(agreed.value("shared_secret"), true);
        SecureStorage secure(profile, std::make_unique<KeyFileKeyProvider>(profile.storageKeyPath()));
        protocol::Json states = protocol::Json::object();
        states[identity.userId.toStdString()] = crypto.ratchetInit(responder, false).toStdString();
        QCoro::waitFor(secure.write(QStringLiteral("cv_ratchet_states_1"), QString::fromStdString(states.dump())));
        QCoro::waitFor(secure.write(QStringLiteral("cv_ratchet_numbers_1"),
                                    QStringLiteral("{\"%1\":3}").arg(identity.userId)));
    }

    // The frame of the next message.
    protocol::Json says(const QString &text)
    {
        const CryptoMap sealed = realCrypto().ratchetEncrypt(m_state, text);
        m_state = sealed.value("state");
        return ratchetFrame(identity.x25519Public, sealed.value("message"));
    }

    const Identity identity = Identity::generate(false);

private:
    QString m_state;
};

TEST_F(ChatPersistenceTest, SessionsMoveFromTheSecureKeyStoreIntoTheHistoryOnce)
{
    RatchetPeer peer(me, profile());
    auto c = client();
    EXPECT_EQ(sessionRows(historyPath()), 1);
    EXPECT_FALSE(QCoro::waitFor(c->secure().read(QStringLiteral("cv_ratchet_states_1"))));
    EXPECT_FALSE(QCoro::waitFor(c->secure().read(QStringLiteral("cv_ratchet_numbers_1"))));
    const QString from = peer.identity.userId;
    Q_EMIT c->chat().relay().messages(peer.says(QStringLiteral("first")));
    ASSERT_TRUE(waitUntil([&] { return c->received(from).size() == 1; }));
    // The session moved on with the message, and both are read back.
    c->restart();
    EXPECT_EQ(sessionRows(historyPath()), 1);
    Q_EMIT c->chat().relay().messages(peer.says(QStringLiteral("second")));
    ASSERT_TRUE(waitUntil([&] { return c->received(from).size() == 2; }));
    EXPECT_EQ(c->received(from), (QStringList{"first", "second"}));
}

TEST_F(ChatPersistenceTest, ATextOverTheLimitIsRefusedByTheReceiver)
{
    RatchetPeer peer(me, profile());
    auto c = client();
    QString longest;
    for (qsizetype i = 0; i < ChatNotifier::kMaxMessageLength; ++i) {
        longest += QStringLiteral("\U0001F600"); // one character, two UTF-16 units
    }
    LogCapture logs;
    Q_EMIT c->chat().relay().messages(peer.says(longest));
    Q_EMIT c->chat().relay().messages(peer.says(longest + QStringLiteral("x")));
    const QString from = peer.identity.userId;
    ASSERT_TRUE(waitUntil([&] { return c->received(from).size() == 2; }));
    EXPECT_EQ(c->received(from), (QStringList{longest, QStringLiteral("<none>")}));
    EXPECT_TRUE(logs.any("a message of 10001 characters was refused: the most is 10000"));
    c->restart();
    EXPECT_EQ(c->received(from), (QStringList{longest, QStringLiteral("<none>")})) << "nothing of it stored";
}

// A save that fails (here: another connection holds the file's write lock
// past the history's busy timeout) is tried again by itself: the received
// message's acknowledgement, which waits for it, is not parked until some
// other change comes.
TEST_F(ChatPersistenceTest, AFailedSaveIsTriedAgainWithoutAnotherChange)
{
    auto c = client();
    readyForFrames(*c);
    const QString sender = Identity::generate(false).x25519Public;
    SQLite::Database blocker(historyPath().toStdString(), SQLite::OPEN_READWRITE);
    blocker.exec("BEGIN IMMEDIATE");

    LogCapture logs;
    Q_EMIT c->chat().relay().messages(messageFrame("m1", sender, "aa"));
    ASSERT_TRUE(waitUntil([&] { return logs.any("WARNING: saveToStorage failed"); }, 30000));
    EXPECT_EQ(c->chat().pendingAcknowledgements(), 0) << "acknowledged before it was stored";
    blocker.exec("COMMIT");

    ASSERT_TRUE(waitUntil([&] { return c->chat().pendingAcknowledgements() == 1; }, 30000))
        << "the save was not tried again";
    c->restart();
    EXPECT_EQ(c->messages(sender.left(8)).size(), 1) << "the message is on disk";
}

// A history that cannot be opened: the user is told, nothing received is
// acknowledged (the relay keeps it and hands it out again), and saves are not
// tried in a loop. Once the file can be opened the message is stored.
TEST_F(ChatPersistenceTest, AHistoryThatCannotBeOpenedIsReportedAndAcknowledgesNothing)
{
    ASSERT_TRUE(QDir().mkpath(historyPath())); // a folder where the file should be
    const QString sender = Identity::generate(false).x25519Public;
    {
        LogCapture logs;
        auto c = client();
        readyForFrames(*c);
        ASSERT_TRUE(c->chat().history().damage()) << "the user is not told";
        EXPECT_EQ(c->chat().history().damage()->keptAt, historyPath());
        Q_EMIT c->chat().relay().messages(messageFrame("m1", sender, "aa"));
        ASSERT_TRUE(waitUntil([&] { return c->messages(sender.left(8)).size() == 1; }));
        QCoro::waitFor(c->chat().settle());
        EXPECT_EQ(c->chat().pendingAcknowledgements(), 0) << "acknowledged without being stored";
        EXPECT_TRUE(logs.any("ERROR: cannot open the chat history"));
    }
    ASSERT_TRUE(QDir(historyPath()).removeRecursively());
    auto c = client();
    readyForFrames(*c);
    EXPECT_FALSE(c->chat().history().damage());
    Q_EMIT c->chat().relay().messages(messageFrame("m1", sender, "aa")); // handed out again
    ASSERT_TRUE(waitUntil([&] { return c->chat().pendingAcknowledgements() == 1; }));
    c->restart();
    EXPECT_EQ(c->messages(sender.left(8)).size(), 1);
}

} // namespace
