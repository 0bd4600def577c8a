// Disappearing messages through the real relay, on a clock the test sets:
// what is older than the timer leaves memory, the chat tile and the history
// file (no sealed copy left in its pages or its log); nothing younger is
// touched.

#include "ChatRelayFixture.h"
#include "session/AutoDelete.h"
#include "stores/SettingsNotifier.h"
#include "stores/chat/EncryptedPreview.h"

#include <QFile>
#include <QSignalSpy>

#include <SQLiteCpp/SQLiteCpp.h>

#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::testing;

namespace {

class ChatAutoDeleteTest : public ChatRelayFixture {
protected:
    static QString historyPath(const QTemporaryDir &dir)
    {
        return Profile::inDirectory(dir.path()).dataDir() + QStringLiteral("/history.sqlite");
    }

    // The sealed texts stored for one conversation, oldest first.
    static QList<QByteArray> sealedTexts(const QString &path, const QString &chatId)
    {
        QList<QByteArray> out;
        SQLite::Database db(path.toStdString(), SQLite::OPEN_READONLY);
        SQLite::Statement query(db, "SELECT text FROM messages WHERE chat_id = ? ORDER BY seq");
        query.bind(1, chatId.toStdString());
        while (query.executeStep()) {
            const SQLite::Column column = query.getColumn(0);
            out << QByteArray(static_cast<const char *>(column.getBlob()), column.getBytes());
        }
        return out;
    }

    // The history file, its write-ahead log and its pending saves, byte for byte.
    static QByteArray fileBytes(const QString &path)
    {
        QByteArray bytes;
        for (const QString &each : {path, path + QStringLiteral("-wal"), path + QStringLiteral("-pending")}) {
            QFile file(each);
            if (file.open(QIODevice::ReadOnly)) {
                bytes += file.readAll();
            }
        }
        return bytes;
    }

    static QDateTime newestTime(const MessageList &messages)
    {
        QDateTime newest;
        for (const Message &message : messages) {
            newest = std::max(newest, message.timestamp());
        }
        return newest;
    }
};

TEST_F(ChatAutoDeleteTest, OlderThanTheTimerLeavesMemoryTileAndFileAndYoungerStays)
{
    auto a = makeClient(dirA);
    auto b = makeClient(dirB);
    const QString toB = addContact(*a, *b);
    const QString toA = a->identity.userId;

    ASSERT_TRUE(a->send(toB, QStringLiteral("old one")));
    ASSERT_TRUE(a->send(toB, QStringLiteral("old two")));
    ASSERT_TRUE(waitUntil([&] { return b->messages(toA).size() == 2; }));
    // The young message is stamped strictly later than the old ones.
    const QDateTime oldest = newestTime(b->messages(toA));
    ASSERT_TRUE(waitUntil([&] { return QDateTime::currentDateTimeUtc() > oldest.addMSecs(5); }));
    ASSERT_TRUE(a->send(toB, QStringLiteral("young")));
    ASSERT_TRUE(waitUntil([&] { return b->messages(toA).size() == 3; }));
    QCoro::waitFor(b->chat().settle());
    ASSERT_TRUE(QCoro::waitFor(b->chat().history().writePending())); // the rows into the tables
    const QDateTime young = b->messages(toA).constLast().timestamp();
    ASSERT_GT(young, oldest);
    const QList<QByteArray> sealedOld = sealedTexts(historyPath(dirB), toA).mid(0, 2);
    ASSERT_EQ(sealedOld.size(), 2);
    ASSERT_TRUE(fileBytes(historyPath(dirB)).contains(sealedOld[0])) << "the probe finds a stored row";

    // The clock stands exactly five minutes after the young message: it is
    // at the limit, not over it.
    QDateTime now = young.addSecs(5 * 60);
    SettingsNotifier settings(b->prefs());
    ASSERT_TRUE(waitUntil([&] { return settings.isLoaded(); }));
    auto autoDelete = std::make_unique<AutoDelete>(settings, b->chat(), [&] { return now; },
                                                   std::chrono::milliseconds(50));
    EXPECT_EQ(b->messages(toA).size(), 3) << "auto-delete is off";

    QSignalSpy removed(&b->chat(), &ChatNotifier::messagesRemoved);
    settings.setAutoDelete(true, QStringLiteral("5m"));
    EXPECT_EQ(b->texts(toA), QStringList{QStringLiteral("young")});
    EXPECT_EQ(removed.count(), 1);
    const Chat *tile = b->state().findChat(toA);
    ASSERT_TRUE(tile);
    EXPECT_EQ(tile->unreadCount(), 1);
    EXPECT_EQ(tile->lastMessageTime(), young);
    EXPECT_EQ(tile->lastMessage(), encryptedPreview());
    // The sender's side keeps its own copy until its own timer says so.
    EXPECT_EQ(a->messages(toB).size(), 3);

    QCoro::waitFor(b->chat().settle());
    EXPECT_EQ(sealedTexts(historyPath(dirB), toA).size(), 1);
    const QByteArray onDisk = fileBytes(historyPath(dirB));
    for (const QByteArray &sealed : sealedOld) {
        EXPECT_FALSE(onDisk.contains(sealed)) << "a deleted message lingers in the file or its log";
    }

    // A minute on, the tick takes the young one too; the chat stays, empty.
    now = young.addSecs(5 * 60).addMSecs(1);
    ASSERT_TRUE(waitUntil([&] { return b->messages(toA).isEmpty(); }));
    tile = b->state().findChat(toA);
    ASSERT_TRUE(tile);
    EXPECT_EQ(tile->unreadCount(), 0);
    EXPECT_FALSE(tile->lastMessage().has_value());
    EXPECT_FALSE(tile->lastMessageTime().has_value());

    // After a restart: nothing comes back, the chat is still listed.
    autoDelete.reset();
    b->restart();
    EXPECT_TRUE(b->messages(toA).isEmpty());
    EXPECT_TRUE(b->state().findChat(toA));
    EXPECT_TRUE(sealedTexts(historyPath(dirB), toA).isEmpty());
}

TEST_F(ChatAutoDeleteTest, AtStartTheStoredTimerPurgesTheLoadedHistory)
{
    auto a = makeClient(dirA);
    auto b = makeClient(dirB);
    const QString toB = addContact(*a, *b);
    const QString toA = a->identity.userId;
    ASSERT_TRUE(a->send(toB, QStringLiteral("from yesterday")));
    ASSERT_TRUE(waitUntil([&] { return b->messages(toA).size() == 1; }));
    const QDateTime sent = b->messages(toA).constFirst().timestamp();
    {
        SettingsNotifier stored(b->prefs());
        ASSERT_TRUE(waitUntil([&] { return stored.isLoaded(); }));
        stored.setAutoDelete(true, QStringLiteral("24h"));
    }
    b->stop();

    // The next start, a day and a second later, with the stored 24-hour timer.
    b->start();
    ASSERT_EQ(b->messages(toA).size(), 1);
    SettingsNotifier settings(b->prefs());
    AutoDelete autoDelete(settings, b->chat(), [&] { return sent.addSecs(24 * 3600 + 1); });
    ASSERT_TRUE(waitUntil([&] { return settings.isLoaded(); }));
    EXPECT_TRUE(b->messages(toA).isEmpty());
    QCoro::waitFor(b->chat().settle());
    EXPECT_TRUE(sealedTexts(historyPath(dirB), toA).isEmpty());

    // A timer value no version wrote deletes nothing.
    b->online();
    settings.setAutoDelete(true, QStringLiteral("3 weeks"));
    ASSERT_TRUE(a->send(toB, QStringLiteral("kept")));
    ASSERT_TRUE(waitUntil([&] { return b->messages(toA).size() == 1; }));
    EXPECT_EQ(autoDelete.purgeNow(), 0);
    EXPECT_EQ(b->messages(toA).size(), 1);
}

} // namespace
