// Killed (SIGKILL) at the worst moments: a receiver in the middle of a burst
// keeps every message it acknowledged (the relay still holds every other one),
// a sender in the middle of a burst keeps its session in step with what left
// (the contact reads everything it sends after the restart), and a first start
// killed while it moves an older history into rows leaves the older layout to
// move again.

#include "ChatTestSupport.h"
#include "network/RelayProcess.h"
#include "stores/chat/history/ChatStorageCodec.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <SQLiteCpp/SQLiteCpp.h>

#include <gtest/gtest.h>

#include <csignal>

using namespace corvane;
using namespace corvane::testing;

namespace {

const char *kChildDir = "CORVANE_BURST_RECEIVER_DIR";

int storedRows(const QString &historyPath)
{
    try {
        SQLite::Database db(historyPath.toStdString(), SQLite::OPEN_READONLY);
        return db.execAndGet("SELECT count(*) FROM messages").getInt();
    } catch (const SQLite::Exception &) {
        return 0;
    }
}

// Whether the move of the older history into rows has committed: its marker
// is written in the move's own transaction. (Opening the file read-write rolls
// back what a killed writer left uncommitted, as the next start would.)
bool moveCommitted(const QString &historyPath)
{
    SQLite::Database db(historyPath.toStdString(), SQLite::OPEN_READWRITE);
    if (!db.tableExists("meta")) {
        return false;
    }
    SQLite::Statement query(db, "SELECT 1 FROM meta WHERE key = 'migrated'");
    return query.executeStep();
}

// The receiver, run as a child process by the test below: online until killed.
TEST(ChatBurstReceiver, RunsUntilKilled)
{
    const QString dir = qEnvironmentVariable(kChildDir);
    if (dir.isEmpty()) {
        GTEST_SKIP() << "started by ChatCrashTest only";
    }
    const QStringList keys = qEnvironmentVariable("CORVANE_BURST_RECEIVER_KEYS").split(' ');
    Identity id{keys[0].left(8), keys[0], keys[1], keys[2], keys[3]};
    const RelayAddress relay{QStringLiteral("127.0.0.1"), quint16(qEnvironmentVariableIntValue("CORVANE_BURST_RELAY_PORT"))};
    ChatClient receiver(dir, id, relay);
    receiver.online();
    std::printf("ready\n");
    std::fflush(stdout);
    QTest::qWait(120000);
}

TEST(ChatCrashTest, AReceiverKilledInABurstLosesNoAcknowledgedMessage)
{
    ASSERT_TRUE(test::RelayProcess::available());
    test::RelayProcess relay;
    ASSERT_TRUE(relay.start()) << relay.lastError().toStdString();
    QTemporaryDir senderDir;
    QTemporaryDir receiverDir;
    const Identity bob = Identity::generate();
    const QString historyPath = Profile::inDirectory(receiverDir.path()).dataDir() + QStringLiteral("/history.sqlite");
    {
        ChatClient first(receiverDir.path(), bob, relay.address());
        first.online(); // registers and uploads the pre-key bundle
    }
    ChatClient alice(senderDir.path(), Identity::generate(), relay.address());
    alice.online();
    const QString toBob = alice.chat().addChat(QStringLiteral("Bob"), bob.x25519Public);

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kChildDir, receiverDir.path());
    env.insert("CORVANE_BURST_RECEIVER_KEYS",
               QStringList{bob.x25519Public, bob.x25519Secret, *bob.ed25519Public, *bob.ed25519Secret}.join(' '));
    env.insert("CORVANE_BURST_RELAY_PORT", QString::number(relay.port()));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=ChatBurstReceiver.*")});
    ASSERT_TRUE(waitUntil([&] {
        child.waitForReadyRead(10);
        return child.readAllStandardOutput().contains("ready");
    }, 20000));

    // Within the relay's burst allowance per sender (200).
    constexpr int kMessages = 180;
    QStringList sent;
    int rowsAtKill = -1;
    auto killOnceSomeAreStored = [&] {
        if (const int rows = storedRows(historyPath); rows > 20) {
            ::kill(pid_t(child.processId()), SIGKILL);
            rowsAtKill = rows;
        }
        return rowsAtKill >= 0;
    };
    for (int i = 0; i < kMessages; ++i) {
        sent << QStringLiteral("burst %1").arg(i);
        ASSERT_TRUE(alice.send(toBob, sent.back()));
        if (rowsAtKill < 0 && i > 40) {
            killOnceSomeAreStored();
        }
    }
    // A receiver slower than the sender is killed while it works through the rest.
    if (rowsAtKill < 0) {
        ASSERT_TRUE(waitUntil(killOnceSomeAreStored, 60000)) << "the receiver stored nothing";
    }
    ASSERT_LT(rowsAtKill, kMessages) << "the receiver had everything before it was killed";
    child.waitForFinished(10000);
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);

    ChatClient after(receiverDir.path(), bob, relay.address());
    after.online();
    const QString fromAlice = alice.identity.userId;
    ASSERT_TRUE(waitUntil([&] { return after.messages(fromAlice).size() >= kMessages; }, 60000))
        << after.messages(fromAlice).size();
    // One more message comes after everything the relay still held for Bob,
    // so a repeat of the burst would have shown up before it.
    ASSERT_TRUE(alice.send(toBob, QStringLiteral("after the burst")));
    ASSERT_TRUE(waitUntil([&] { return after.received(fromAlice).contains(QStringLiteral("after the burst")); }, 60000));
    QStringList texts = after.received(fromAlice);
    texts.removeAll(QStringLiteral("after the burst"));
    EXPECT_EQ(texts.size(), kMessages);
    EXPECT_EQ(QSet<QString>(texts.begin(), texts.end()), QSet<QString>(sent.begin(), sent.end()));
}

const char *kSenderDir = "CORVANE_BURST_SENDER_DIR";

// The sender, run as a child process by the test below: sends until killed.
TEST(ChatBurstSender, RunsUntilKilled)
{
    const QString dir = qEnvironmentVariable(kSenderDir);
    if (dir.isEmpty()) {
        GTEST_SKIP() << "started by ChatCrashTest only";
    }
    const QStringList keys = qEnvironmentVariable("CORVANE_BURST_SENDER_KEYS").split(' ');
    Identity id{keys[0].left(8), keys[0], keys[1], keys[2], keys[3]};
    const QString peerKey = qEnvironmentVariable("CORVANE_BURST_SENDER_PEER");
    const RelayAddress relay{QStringLiteral("127.0.0.1"), quint16(qEnvironmentVariableIntValue("CORVANE_BURST_RELAY_PORT"))};
    ChatClient sender(dir, id, relay);
    sender.online();
    const QString chatId = sender.chat().addChat(QStringLiteral("Bob"), peerKey);
    for (int i = 0; i < 100000; ++i) {
        sender.send(chatId, QStringLiteral("before %1").arg(i));
    }
}

TEST(ChatCrashTest, ASenderKilledInABurstKeepsItsSessionInStep)
{
    ASSERT_TRUE(test::RelayProcess::available());
    test::RelayProcess relay;
    ASSERT_TRUE(relay.start()) << relay.lastError().toStdString();
    QTemporaryDir senderDir;
    QTemporaryDir receiverDir;
    const Identity alice = Identity::generate();
    ChatClient bob(receiverDir.path(), Identity::generate(), relay.address());
    bob.online();

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kSenderDir, senderDir.path());
    env.insert("CORVANE_BURST_SENDER_KEYS", QStringList{alice.x25519Public, alice.x25519Secret, *alice.ed25519Public,
                                                        *alice.ed25519Secret}
                                                .join(' '));
    env.insert("CORVANE_BURST_SENDER_PEER", bob.identity.x25519Public);
    env.insert("CORVANE_BURST_RELAY_PORT", QString::number(relay.port()));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=ChatBurstSender.*")});
    // Killed in the middle of its burst, while it seals and posts.
    ASSERT_TRUE(waitUntil([&] { return bob.received(alice.userId).size() >= 30; }, 60000));
    ::kill(pid_t(child.processId()), SIGKILL);
    child.waitForFinished(5000);
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);

    ChatClient after(senderDir.path(), alice, relay.address());
    after.online();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(after.send(bob.identity.userId, QStringLiteral("after %1").arg(i)));
    }
    ASSERT_TRUE(waitUntil([&] { return bob.received(alice.userId).contains(QStringLiteral("after 2")); }, 30000))
        << bob.received(alice.userId).join(QLatin1Char('|')).right(300).toStdString();
    const QStringList texts = bob.received(alice.userId);
    EXPECT_FALSE(texts.contains(QStringLiteral("<none>"))) << "a message did not decrypt";
    EXPECT_TRUE(texts.contains(QStringLiteral("after 0")) && texts.contains(QStringLiteral("after 1")));
}

const char *kMigratingDir = "CORVANE_MIGRATING_DIR";

// A first start of the new version, run as a child process by the test below.
TEST(ChatMigratingStart, RunsUntilKilled)
{
    const QString dir = qEnvironmentVariable(kMigratingDir);
    if (dir.isEmpty()) {
        GTEST_SKIP() << "started by ChatCrashTest only";
    }
    ChatClient client(dir, Identity::generate(false), kNoRelay);
    QTest::qWait(120000);
}

TEST(ChatCrashTest, AFirstStartKilledWhileMovingTheHistoryLosesNothing)
{
    QTemporaryDir dir;
    const Profile profile = Profile::inDirectory(dir.path());
    constexpr int kChats = 30;
    constexpr int kPerChat = 1000;
    {
        QList<Chat> chats;
        MessageMap messages;
        for (int c = 0; c < kChats; ++c) {
            const QString id = QStringLiteral("chat%1").arg(c);
            chats.append(Chat({.id = id, .name = id}));
            MessageList &list = messages[id];
            for (int m = 0; m < kPerChat; ++m) {
                list.append(Message({.id = QStringLiteral("%1-%2").arg(id).arg(m),
                                     .chatId = id,
                                     .senderId = id,
                                     .text = QStringLiteral("message %1 of a conversation").arg(m),
                                     .timestamp = QDateTime::fromMSecsSinceEpoch(1700000000000 + m, Qt::UTC)}));
            }
        }
        PreferencesStore prefs(profile);
        prefs.setString(QStringLiteral("cv_chats_1"), encodeChats(chats));
        prefs.setString(QStringLiteral("cv_messages_1"), encodeMessages(messages));
    }
    const QString history = profile.dataDir() + QStringLiteral("/history.sqlite");
    const QString wal = history + QStringLiteral("-wal");

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kMigratingDir, dir.path());
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=ChatMigratingStart.*")});
    // Killed once the move has written part of its transaction, which is
    // far larger than this.
    const bool writing = waitUntil([&] { return QFileInfo(wal).size() > 512 * 1024; }, 60000);
    ::kill(pid_t(child.processId()), SIGKILL);
    child.waitForFinished(10000);
    ASSERT_TRUE(writing) << "the move never started";
    ASSERT_FALSE(moveCommitted(history)) << "the kill came after the move had committed: nothing was tested";

    ChatClient after(dir.path(), Identity::generate(false), kNoRelay);
    ASSERT_EQ(after.state().chats.size(), kChats);
    for (int c = 0; c < kChats; c += 7) {
        const QString id = QStringLiteral("chat%1").arg(c);
        ASSERT_EQ(after.messages(id).size(), kPerChat) << id.toStdString();
        EXPECT_EQ(after.messages(id).back().text(), QStringLiteral("message %1 of a conversation").arg(kPerChat - 1));
    }
    EXPECT_FALSE(after.prefs().containsKey(QStringLiteral("cv_messages_1")));
}

} // namespace
