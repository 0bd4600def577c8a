// The chat history on disk: rows written once, texts sealed, older layouts
// moved in, damage reported rather than lost, and a load in two parts.

#include "stores/chat/history/ChatHistory.h"
#include "ChatTestSupport.h"
#include "storage/StorageTestSupport.h"
#include "stores/chat/history/ChatStorageCodec.h"
#include "stores/chat/history/HistoryDatabase.h"
#include "stores/chat/history/Patchset.h"
#include "stores/chat/history/PendingSaves.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <SQLiteCpp/SQLiteCpp.h>

#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::testing;

namespace {

// A text that must never be found in the clear in any file of the profile.
const QString kSecret = QStringLiteral("zebra-lantern-4417");

Message message(const QString &id, const QString &chatId, const QString &text,
                MessageStatus status = MessageStatus::delivered)
{
    return Message({.id = id,
                    .chatId = chatId,
                    .senderId = QStringLiteral("sender-") + chatId,
                    .text = text,
                    .timestamp = QDateTime::fromMSecsSinceEpoch(1700000000000 + id.size(), Qt::UTC),
                    .status = status});
}

MessageList conversation(const QString &chatId, int count)
{
    MessageList list;
    for (int i = 0; i < count; ++i) {
        list.append(message(chatId + QStringLiteral("-m%1").arg(i), chatId, kSecret + QString::number(i)));
    }
    return list;
}

bool anyFileHolds(const QString &dir, const QByteArray &needle)
{
    const QFileInfoList files = QDir(dir).entryInfoList(QDir::Files);
    return std::any_of(files.cbegin(), files.cend(),
                       [&](const QFileInfo &file) { return readAll(file.filePath()).contains(needle); });
}

class ChatHistoryTest : public OfflineChatFixture {
protected:
    QString historyPath() const { return profile().dataDir() + QStringLiteral("/history.sqlite"); }

    // The database on its own, with the profile's storage key.
    std::shared_ptr<const StorageKey> key()
    {
        return KeyFileKeyProvider(profile().storageKeyPath()).loadOrCreate();
    }

    // The profile's history opened and read as a start does.
    void openAndRead(history::HistoryDatabase &db, const StorageKey &storageKey)
    {
        ASSERT_TRUE(db.open(historyPath()).ok);
        db.readFront(storageKey, ChatHistory::kPageSize);
    }
};

TEST_F(ChatHistoryTest, ASaveWritesOnlyWhatChanged)
{
    // The database is opened on its own here, with the same key the client would load from the
    // profile.
    const auto storageKey = key();
    history::HistoryDatabase db;
    ASSERT_TRUE(db.open(historyPath()).ok);
    db.readFront(*storageKey, ChatHistory::kPageSize);
    // Both the front and the rest are read before the first save, so every stored row is known
    // when the counts are compared.
    db.readRest(*storageKey);

    QList<Chat> chats{Chat({.id = "a", .name = "A", .lastMessage = kSecret}), Chat({.id = "b", .name = "B"})};
    MessageMap messages{{"a", conversation("a", 3)}, {"b", conversation("b", 2)}};
    // Seven rows in the first save: the two chats plus three messages in "a" and two in "b".
    auto written = db.save(chats, messages, *storageKey);
    EXPECT_EQ(written.inserted, 7);

    struct Step {
        const char *what;
        std::function<void()> change;
        int inserted, updated, deleted;
    };
    // The steps run in order and build on one another: each save is counted against what the save
    // before it left, so moving a step changes the expected numbers.
    const std::vector<Step> steps{
        {"nothing changed", [] {}, 0, 0, 0},
        {"a message arrives and its chat counts it",
         [&] {
             // The new message counts as one insert, and the chat's new unread count as one
             // update.
             messages["a"].append(message("a-new", "a", "new"));
             chats[0] = chats[0].copyWith({.unreadCount = 1});
         },
         1, 1, 0},
        {"a status changes", [&] { messages["b"][0] = messages["b"][0].copyWith(MessageStatus::read); }, 0, 1,
         0},
        {"a sent message gets its wire id",
         [&] { messages["b"][1] = messages["b"][1].copyWith(MessageStatus::sent, QStringLiteral("wire")); },
         0, 1, 0},
        {"a new chat goes to the front", [&] { chats.prepend(Chat({.id = "c", .name = "C"})); }, 1, 0, 0},
        {"a chat is deleted with its messages",
         [&] {
             // After the prepend the chats are [c, a, b], so index 1 is "a". Removing it and its
             // four messages (a-m0..a-m2 plus a-new) gives the five deletions.
             chats.removeAt(1);
             messages.remove("a");
         },
         0, 0, 5},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        written = db.save(chats, messages, *storageKey);
        EXPECT_EQ(written.inserted, step.inserted);
        EXPECT_EQ(written.updated, step.updated);
        EXPECT_EQ(written.deleted, step.deleted);
    }

    // Read back as it was left, in order.
    history::HistoryDatabase again;
    ASSERT_TRUE(again.open(historyPath()).ok);
    const auto front = again.readFront(*storageKey, ChatHistory::kPageSize);
    // Only "c" and "b" remain, and "c" comes first because it was prepended.
    ASSERT_EQ(front.chats.size(), 2);
    EXPECT_EQ(front.chats[0].id(), "c");
    EXPECT_EQ(front.chats[1].id(), "b");
    ASSERT_EQ(front.pages.value("b").size(), 2);
    EXPECT_EQ(front.pages.value("b")[0].status(), MessageStatus::read);
    // The second argument to copyWith replaced the id, so the row is read back as "wire", and its
    // sealed text still decodes to the original.
    EXPECT_EQ(front.pages.value("b")[1].id(), "wire");
    EXPECT_EQ(front.pages.value("b")[1].text(), kSecret + "1");
    EXPECT_FALSE(front.pages.contains("a"));
}

TEST_F(ChatHistoryTest, TheChatRowsAloneCanBeReadAndTheListsStillGrowInOrder)
{
    const auto storageKey = key();
    const QList<Chat> chats{Chat({.id = "a", .name = "A"})};
    {
        history::HistoryDatabase db;
        ASSERT_TRUE(db.open(historyPath()).ok);
        db.readFront(*storageKey, ChatHistory::kPageSize);
        // Three messages are stored: a-m0, a-m1 and a-m2.
        db.save(chats, MessageMap{{"a", conversation("a", 3)}}, *storageKey);
    }
    // A reader of the chat list: no message is read, yet what a save then
    // appends goes after the stored rows, and a whole list still reads.
    history::HistoryDatabase db;
    ASSERT_TRUE(db.open(historyPath()).ok);
    // A page size of 0 reads the chat rows and no page of messages.
    const auto front = db.readFront(*storageKey, 0);
    ASSERT_EQ(front.chats.size(), 1);
    EXPECT_TRUE(front.pages.isEmpty());
    // The save is given only a-new. The three stored rows that were never read are not taken as
    // deleted, so the save makes one insert and nothing else.
    EXPECT_EQ(
        db.save(chats, MessageMap{{"a", MessageList{message("a-new", "a", "new")}}}, *storageKey).inserted,
        1);
    // readOlder returns what lies below the front that was read. Here that is all three stored
    // rows, since the front read none of them.
    const auto older = db.readOlder("a", *storageKey);
    ASSERT_EQ(older.messages.size(), 3) << "the rows stored before, the appended one excepted";

    history::HistoryDatabase again;
    ASSERT_TRUE(again.open(historyPath()).ok);
    // A fresh reader with a full page sees four rows, oldest first: the stored three, then the
    // appended one.
    const MessageList all = again.readFront(*storageKey, ChatHistory::kPageSize).pages.value("a");
    ASSERT_EQ(all.size(), 4);
    EXPECT_EQ(all.front().id(), "a-m0");
    EXPECT_EQ(all.back().id(), "a-new");
}

TEST_F(ChatHistoryTest, RowsAreSealedQueryableAndPrivate)
{
    // A random key for which no secret is held, so a frame sent under it cannot be decrypted.
    const QString sender = Identity::generate(false).x25519Public;
    {
        auto c = client();
        c->online();
        const QString plain = c->chat().addChat(QStringLiteral("Plain"), Identity::generate(false).x25519Public);
        // Kept with its text whether or not the post gets through.
        c->send(plain, kSecret);
        // An incoming frame "in1" is injected as if the relay had delivered it. Its chat is
        // addressed by the first eight characters of the sender's key.
        Q_EMIT c->chat().relay().messages(messageFrame("in1", sender));
        ASSERT_TRUE(waitUntil([&] { return c->messages(sender.left(8)).size() == 1; }));
        // settle waits for the outstanding work, so the rows are on disk before this client goes
        // out of scope.
        QCoro::waitFor(c->chat().settle());
    }
    // Neither the message nor the chat's preview lies in the clear.
    EXPECT_FALSE(anyFileHolds(profile().dataDir(), kSecret.toUtf8()));
    struct stat file {};
    // stat must succeed, and the file's permission bits must be read and write for the owner only,
    // 0600.
    ASSERT_EQ(::stat(historyPath().toLocal8Bit().constData(), &file), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    {
        SQLite::Database db(historyPath().toStdString(), SQLite::OPEN_READONLY);
        // Status and chat rows stay readable with plain SQL: only the texts are sealed. The two
        // chats are the plain one and the sender's.
        EXPECT_EQ(db.execAndGet("SELECT status FROM messages WHERE id = 'in1'").getString(), "delivered");
        EXPECT_EQ(db.execAndGet("SELECT count(*) FROM chats").getInt(), 2);
    }
    // A new client reads everything back from the history file.
    auto c = client();
    // The frame could not be decrypted: no text at all.
    EXPECT_EQ(c->texts(sender.left(8)), QStringList{QStringLiteral("<none>")});
    // The plain chat is last in the list, and its sent text comes back as it was sent.
    EXPECT_EQ(c->texts(c->state().chats.back().id()), QStringList{kSecret});
    EXPECT_EQ(c->state().chats.size(), 2);
    // The received id survives the restart along with the rows.
    EXPECT_TRUE(c->state().receivedMessageIds.contains("in1"));
    EXPECT_FALSE(c->chat().history().damage());
}

TEST_F(ChatHistoryTest, AnOlderLayoutMovesInOnceAndLeavesNoTrace)
{
    {
        // The old layout is written into the preferences before any client starts.
        PreferencesStore prefs(profile());
        prefs.setString("cv_chats_1", encodeChats({Chat({.id = "a", .name = "A", .lastMessage = kSecret}),
                                                   Chat({.id = "b", .name = "B"})}));
        // One record the current version cannot read: skipped, the rest kept.
        QString messages = encodeMessages({{"a", conversation("a", 120)}, {"b", conversation("b", 2)}});
        // Splices {"id":"bad"} in just after the first '[' of the encoded messages, making it the
        // first record of one list. It has none of the other fields, so it is the one record
        // skipped.
        messages.insert(messages.indexOf(QStringLiteral("[")) + 1, QStringLiteral("{\"id\":\"bad\"},"));
        prefs.setString("cv_messages_1", messages);
        // An older key still: its chat "old" is never loaded, only removed, which the count of two
        // chats confirms.
        prefs.setString("cv_chats", encodeChats({Chat({.id = "old", .name = kSecret})}));
        // An unrelated key that the move must leave in place.
        prefs.setBool("cv_other_1", true);
    }
    {
        LogCapture logs;
        auto c = client();
        ASSERT_EQ(c->state().chats.size(), 2);
        EXPECT_EQ(c->state().chats[0].lastMessage(), kSecret);
        ASSERT_EQ(c->messages("a").size(), 120);
        EXPECT_EQ(c->messages("a")[119].text(), kSecret + "119");
        EXPECT_EQ(c->messages("b").size(), 2);
        // The skipped record is reported as damage with a count of 1, while the other records
        // load.
        ASSERT_TRUE(c->chat().history().damage());
        EXPECT_EQ(c->chat().history().damage()->skippedRecords, 1);
        // Nothing the capture saw while moving and loading contains the secret.
        EXPECT_FALSE(logs.any(kSecret));
        // cv_messages was never set in this test; it is checked along with the keys that were.
        for (const char *key : {"cv_chats_1", "cv_messages_1", "cv_chats", "cv_messages"}) {
            EXPECT_FALSE(c->prefs().containsKey(key)) << key;
        }
        EXPECT_TRUE(c->prefs().containsKey("cv_other_1"));
    }
    // Gone from the preferences' pages and log, and sealed in the history.
    EXPECT_FALSE(anyFileHolds(profile().dataDir(), kSecret.toUtf8()));

    // A start that ended after the rows were committed but before the keys
    // were gone: the keys go, nothing is moved in twice.
    {
        PreferencesStore prefs(profile());
        // A key left behind, as if removing the keys had been cut short.
        prefs.setString("cv_chats_1", encodeChats({Chat({.id = "a", .name = "A"})}));
    }
    auto c = client();
    // Still two chats and 120 messages: the leftover cv_chats_1, holding only "a", is removed
    // without being read in, and no damage is reported.
    EXPECT_EQ(c->state().chats.size(), 2);
    EXPECT_EQ(c->messages("a").size(), 120);
    EXPECT_FALSE(c->prefs().containsKey("cv_chats_1"));
    EXPECT_FALSE(c->chat().history().damage());
}

TEST_F(ChatHistoryTest, DamageIsReportedAndTheRestKept)
{
    {
        auto c = client();
        c->online();
        for (int i = 0; i < 3; ++i) {
            // Three frames addressed to our own key, which arrive in the chat me.userId.
            Q_EMIT c->chat().relay().messages(messageFrame(QStringLiteral("in%1").arg(i), me.x25519Public));
        }
        ASSERT_TRUE(waitUntil([&] { return c->messages(me.userId).size() == 3; }));
    }
    {
        SQLite::Database db(historyPath().toStdString(), SQLite::OPEN_READWRITE);
        // Overwrites the sealed text of in1 with 80 random bytes, so that row can no longer be
        // opened.
        db.exec("UPDATE messages SET text = randomblob(80) WHERE id = 'in1'");
    }
    {
        auto c = client();
        EXPECT_EQ(c->messages(me.userId).size(), 2) << "the damaged row is skipped, the others load";
        ASSERT_TRUE(c->chat().history().damage());
        // Only the one row is counted; the file itself is not treated as damaged.
        EXPECT_EQ(c->chat().history().damage()->skippedRecords, 1);
    }

    // A file that is not a database at all: kept aside, said so, a new one used.
    QFile::remove(historyPath() + "-wal");
    QFile::remove(historyPath() + "-shm");
    // 8192 bytes of 'x': no SQLite header at all.
    writeAll(historyPath(), QByteArray(8192, 'x'));
    LogCapture logs;
    auto c = client();
    ASSERT_TRUE(c->chat().history().damage());
    // keptAt names the copy that was moved aside, and its bytes must match exactly what was
    // written.
    const QString keptAt = c->chat().history().damage()->keptAt;
    EXPECT_TRUE(keptAt.contains(".damaged-")) << keptAt.toStdString();
    EXPECT_EQ(readAll(keptAt), QByteArray(8192, 'x'));
    EXPECT_TRUE(logs.any("WARNING: the chat history")) << logs.joined().toStdString();
    // A new chat goes into the fresh database and, after a restart, is its only chat.
    c->chat().addChat("New", std::nullopt);
    c->restart();
    EXPECT_EQ(c->state().chats.size(), 1);
}

TEST_F(ChatHistoryTest, TheChatListComesFirstAndTheRestFollows)
{
    {
        PreferencesStore prefs(profile());
        prefs.setString("cv_chats_1",
                        encodeChats({Chat({.id = "a", .name = "A"}), Chat({.id = "b", .name = "B"})}));
        prefs.setString("cv_messages_1",
                        encodeMessages({{"a", conversation("a", 130)}, {"b", conversation("b", 70)}}));
    }
    PreferencesStore prefs(profile());
    SecureStorage secure(profile(), std::make_unique<KeyFileKeyProvider>(profile().storageKeyPath()));
    // pathBeside puts the history next to the preferences file, which holds the old-layout keys
    // written above.
    ChatHistory history(ChatHistory::pathBeside(prefs.filePath()), secure, prefs);
    // loadFront gives the chat list and, for each chat, its newest page. For "a", with 130
    // messages, that is kPageSize of them ending at a-m129.
    const ChatHistory::Front front = QCoro::waitFor(history.loadFront());
    ASSERT_EQ(front.chats.size(), 2);
    ASSERT_EQ(front.pages.value("a").size(), ChatHistory::kPageSize);
    EXPECT_EQ(front.pages.value("a").back().id(), "a-m129") << "the newest page";

    // Meanwhile a message arrives in "a" and "b" is deleted.
    MessageMap current = front.pages;
    current["a"].append(message("a-live", "a", "live"));
    current.remove("b");
    // loadRest reads everything older than the front.
    const ChatHistory::Rest rest = QCoro::waitFor(history.loadRest());
    // merged puts each chat's older rows before the current ones and drops chats no longer
    // present. "a" becomes a-m0..a-m129 followed by a-live, 131 in all, and "b" stays out.
    const MessageMap merged = history.merged(current, rest.older);
    ASSERT_EQ(merged.value("a").size(), 131);
    EXPECT_EQ(merged.value("a")[0].id(), "a-m0");
    EXPECT_EQ(merged.value("a")[130].id(), "a-live");
    EXPECT_FALSE(merged.contains("b")) << "deleted while loading: stays deleted";
    // rest.ids covers every stored message: 130 + 70 = 200.
    EXPECT_EQ(rest.ids.size(), 200);

    // Saving what was merged writes just the new message and the deletion.
    EXPECT_TRUE(QCoro::waitFor(history.save(front.chats, merged)));
    history::HistoryDatabase db;
    ASSERT_TRUE(db.open(historyPath()).ok);
    db.readFront(*key(), ChatHistory::kPageSize);
    // 200 ids, minus the 70 of the deleted "b", plus a-live, gives 131.
    EXPECT_EQ(db.readRest(*key()).ids.size(), 131);
}

TEST_F(ChatHistoryTest, AConversationOpenedWhileLoadingShowsAllItsMessagesAtOnce)
{
    // Four chats of 120 messages each; "z" is the one the test opens.
    const QStringList ids{"a", "b", "c", "z"};
    {
        QList<Chat> chats;
        MessageMap messages;
        for (const QString &id : ids) {
            chats.append(Chat({.id = id, .name = id}));
            messages.insert(id, conversation(id, 120));
        }
        PreferencesStore prefs(profile());
        prefs.setString("cv_chats_1", encodeChats(chats));
        prefs.setString("cv_messages_1", encodeMessages(messages));
    }
    PreferencesStore prefs(profile());
    SecureStorage secure(profile(), std::make_unique<KeyFileKeyProvider>(profile().storageKeyPath()));
    RelayClientOptions options;
    // No relay, so only the history feeds the notifier's state.
    options.relay = kNoRelay;
    ChatNotifier chat(realCrypto(), secure, prefs, options);
    // "z" (read last otherwise) is opened as soon as the list shows.
    struct Shown {
        qsizetype messages;
        bool loaded;
    };
    QList<Shown> shown;
    // stateReset fires for each state the notifier shows. The first one before loading ends opens
    // "z", and the activeConversationId check keeps it from being set again.
    QObject::connect(&chat, &ChatNotifier::stateReset, &chat, [&] {
        if (!chat.isLoaded() && !chat.state().activeConversationId) {
            chat.setActiveConversation(QStringLiteral("z"));
        }
        // Each reset records how many of z's messages are shown and whether loading has ended.
        shown.append({chat.state().messages.value("z").size(), chat.isLoaded()});
    });
    QSignalSpy loaded(&chat, &ChatNotifier::loaded);
    // Waits up to 10 seconds for loading to end.
    ASSERT_TRUE(loaded.wait(10000));

    // At least three states: the list, the whole of "z", and the final one.
    ASSERT_GE(shown.size(), 3);
    EXPECT_EQ(shown.front().messages, ChatHistory::kPageSize) << "the list came first, with the newest page";
    EXPECT_FALSE(shown.front().loaded);
    EXPECT_TRUE(std::any_of(shown.cbegin(), shown.cend(), [](const Shown &s) {
        return s.messages == 120 && !s.loaded;
    })) << "all of the opened conversation before the other chats were read";
    for (const QString &id : ids) {
        const MessageList list = chat.state().messages.value(id);
        ASSERT_EQ(list.size(), 120) << id.toStdString();
        EXPECT_EQ(list.front().id(), id + "-m0");
        EXPECT_EQ(list.back().id(), id + "-m119");
    }
    // 480 = 4 × 120 ids restored.
    EXPECT_EQ(chat.state().receivedMessageIds.size(), 480);
    // Outstanding work is settled before the notifier is destroyed.
    QCoro::waitFor(chat.settle());
}

TEST_F(ChatHistoryTest, ErasingThePreferencesErasesTheHistory)
{
    auto c = client();
    c->chat().addChat(kSecret, std::nullopt);
    QCoro::waitFor(c->chat().settle());
    // Clearing and flushing the preferences must also empty the history.
    c->prefs().clear();
    c->prefs().flush();
    // The history may empty only after the flush returns, so each poll opens the file afresh.
    ASSERT_TRUE(waitUntil([&] {
        SQLite::Database db(historyPath().toStdString(), SQLite::OPEN_READONLY);
        return db.execAndGet("SELECT count(*) FROM chats").getInt() == 0;
    }));
}

} // namespace

namespace {

// The files a crash at this moment would leave, copied into `dir`.
QString copyAsACrashLeavesThem(const QString &historyPath, const QString &dir)
{
    // The copy keeps the original file name, so its suffixed files line up with it.
    const QString copy = QDir(dir).filePath(QStringLiteral("history.sqlite"));
    // The main file, -wal and -pending are copied; -shm is not.
    for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-pending")}) {
        // Any earlier copy is removed first, so a file that no longer exists at the source does
        // not linger from a previous copy into the same directory.
        QFile::remove(copy + suffix);
        if (QFile::exists(historyPath + suffix)) {
            EXPECT_TRUE(QFile::copy(historyPath + suffix, copy + suffix));
        }
    }
    return copy;
}

// Messages "a-m<from>" up to "a-m<to - 1>" arrive in chat "a", each saved on its own.
void arriveOneByOne(history::HistoryDatabase &db, const QList<Chat> &chats, MessageMap &messages,
                    const StorageKey &key, int from, int to)
{
    for (int i = from; i < to; ++i) {
        // Each message is saved by itself, making every save a small one.
        messages["a"].append(message(QStringLiteral("a-m%1").arg(i), "a", kSecret + QString::number(i)));
        db.save(chats, messages, key);
    }
}

int rowsInTables(const QString &path)
{
    SQLite::Database db(path.toStdString(), SQLite::OPEN_READWRITE);
    // Only the messages table is counted.
    return db.execAndGet("SELECT count(*) FROM messages").getInt();
}

} // namespace

TEST_F(ChatHistoryTest, SmallSavesWaitBesideTheFileAndACrashLosesNoneOfThem)
{
    const auto storageKey = key();
    QTemporaryDir crashed;
    QString copy;
    QList<Chat> chats{Chat({.id = "a", .name = "A"})};
    MessageMap messages;
    {
        history::HistoryDatabase db;
        openAndRead(db, *storageKey);
        // The first two messages go in with a single save.
        messages["a"] = conversation("a", 2);
        db.save(chats, messages, *storageKey);
        // One message at a time, then a status: each a save of its own.
        arriveOneByOne(db, chats, messages, *storageKey, 2, 6);
        // Then a-m3 changes status, which is one more save of its own.
        messages["a"][3] = messages["a"][3].copyWith(MessageStatus::read);
        db.save(chats, messages, *storageKey);
        // Some of these saves are still waiting in the -pending file rather than in the tables.
        EXPECT_GT(db.pendingSaves(), 0);
        EXPECT_FALSE(anyFileHolds(profile().dataDir(), kSecret.toUtf8())) << "pending saves are sealed too";
        // The copy is taken while the database is still open, as a crash would leave it.
        copy = copyAsACrashLeavesThem(historyPath(), crashed.path());
    }
    EXPECT_LT(rowsInTables(copy), 6) << "the crash struck before the pending saves were written";

    history::HistoryDatabase reopened;
    // Opening the copy writes the waiting saves: none are left, six messages read back with a-m3
    // read, and six rows are in the table.
    ASSERT_TRUE(reopened.open(copy).ok);
    EXPECT_EQ(reopened.pendingSaves(), 0);
    const auto front = reopened.readFront(*storageKey, ChatHistory::kPageSize);
    ASSERT_EQ(front.pages.value("a").size(), 6);
    EXPECT_EQ(front.pages.value("a")[5].text(), kSecret + "5");
    EXPECT_EQ(front.pages.value("a")[3].status(), MessageStatus::read);
    EXPECT_EQ(rowsInTables(copy), 6);
}

TEST_F(ChatHistoryTest, ASaveCutShortByACrashIsDroppedWithNothingBeforeIt)
{
    const auto storageKey = key();
    QTemporaryDir crashed;
    QString copy;
    QList<Chat> chats{Chat({.id = "a", .name = "A"})};
    MessageMap messages{{"a", conversation("a", 1)}};
    {
        history::HistoryDatabase db;
        openAndRead(db, *storageKey);
        db.save(chats, messages, *storageKey);
        // a-m1, a-m2 and a-m3 arrive, each saved on its own.
        arriveOneByOne(db, chats, messages, *storageKey, 1, 4);
        copy = copyAsACrashLeavesThem(historyPath(), crashed.path());
    }
    // The last save was being written when the power went.
    QFile pending(copy + QStringLiteral("-pending"));
    // Trims the last 10 bytes, so the record of the final save is incomplete.
    ASSERT_TRUE(pending.resize(pending.size() - 10));

    history::HistoryDatabase reopened;
    ASSERT_TRUE(reopened.open(copy).ok);
    auto front = reopened.readFront(*storageKey, ChatHistory::kPageSize);
    // Three messages, a-m0 to a-m2: the torn save of a-m3 is dropped and the saves before it are
    // kept.
    ASSERT_EQ(front.pages.value("a").size(), 3);
    // And saves go on after it.
    messages["a"] = front.pages.value("a");
    messages["a"].append(message(QStringLiteral("a-again"), "a", kSecret));
    // A save made after the torn tail was dropped.
    reopened.save(front.chats, messages, *storageKey);
    QTemporaryDir crashedAgain;
    history::HistoryDatabase later;
    // Copying the copy again leaves the state of another crash, with that save possibly still
    // waiting.
    ASSERT_TRUE(later.open(copyAsACrashLeavesThem(copy, crashedAgain.path())).ok);
    front = later.readFront(*storageKey, ChatHistory::kPageSize);
    // a-again follows the three, so a save made after the dropped record still reads back.
    ASSERT_EQ(front.pages.value("a").size(), 4);
    EXPECT_EQ(front.pages.value("a")[3].id(), "a-again");
}

TEST_F(ChatHistoryTest, PendingSavesAreWrittenOnceAndADeleteIsWrittenAtOnce)
{
    const auto storageKey = key();
    QList<Chat> chats{Chat({.id = "a", .name = "A"})};
    MessageMap messages{{"a", conversation("a", 1)}};
    history::HistoryDatabase db;
    openAndRead(db, *storageKey);
    db.save(chats, messages, *storageKey);
    messages["a"].append(message(QStringLiteral("a-gone"), "a", kSecret));
    // The save of a-gone waits in the pending file.
    db.save(chats, messages, *storageKey);
    ASSERT_GT(db.pendingSaves(), 0);
    // Keeps the pending file's bytes as they were before they were written to the tables.
    const QByteArray written = readAll(historyPath() + QStringLiteral("-pending"));
    // writePending moves the waiting saves into the tables.
    db.writePending();
    EXPECT_EQ(db.pendingSaves(), 0);

    // A delete goes into the tables with the saves before it.
    messages["a"].removeLast();
    db.save(chats, messages, *storageKey);
    EXPECT_EQ(db.pendingSaves(), 0);
    EXPECT_EQ(rowsInTables(historyPath()), 1);

    // The saves written before, found again (a crash between their commit and
    // emptying their file): not written a second time, so the deleted message
    // stays deleted.
    QFile stale(historyPath() + QStringLiteral("-pending"));
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly | QIODevice::Truncate));
    stale.write(written);
    stale.close();
    history::HistoryDatabase reopened;
    ASSERT_TRUE(reopened.open(historyPath()).ok);
    // Opening must recognise these saves as already written. Replaying them would bring a-gone
    // back.
    const auto front = reopened.readFront(*storageKey, ChatHistory::kPageSize);
    ASSERT_EQ(front.pages.value("a").size(), 1);
    EXPECT_EQ(front.pages.value("a")[0].id(), "a-m0");
}

TEST_F(ChatHistoryTest, PendingSavesAreBoundedAndGoIntoTheTablesTogether)
{
    const auto storageKey = key();
    QList<Chat> chats{Chat({.id = "a", .name = "A"})};
    MessageMap messages{{"a", {}}};
    history::HistoryDatabase db;
    openAndRead(db, *storageKey);
    int most = 0;
    bool emptied = false;
    // 200 saves of one message each.
    for (int i = 0; i < 200; ++i) {
        arriveOneByOne(db, chats, messages, *storageKey, i, i + 1);
        // emptied becomes true once the count falls to 0 after saves had been waiting, meaning the
        // waiting saves went into the tables together.
        emptied = emptied || (most > 0 && db.pendingSaves() == 0);
        most = std::max(most, db.pendingSaves());
    }
    // More than one save waits at a time, never more than 64, and the file stays at or under 256
    // KiB.
    EXPECT_GT(most, 1);
    EXPECT_LE(most, 64);
    EXPECT_TRUE(emptied);
    EXPECT_LE(QFileInfo(historyPath() + QStringLiteral("-pending")).size(), 256 * 1024);
}

TEST_F(ChatHistoryTest, AFileOfTheFirstLayoutOpensWithEveryMessageAndTheSavesWaitingBesideIt)
{
    const auto storageKey = key();
    const QList<Chat> chats{Chat({.id = "a", .name = "A"})};
    {
        history::HistoryDatabase db;
        openAndRead(db, *storageKey);
        // Three messages in the current layout.
        db.save(chats, MessageMap{{"a", conversation("a", 3)}}, *storageKey);
    }
    {
        // The first layout: no receipt times, nothing of how a message travelled.
        SQLite::Database old(historyPath().toStdString(), SQLite::OPEN_READWRITE);
        // Dropping these six columns and setting the schema to 1 gives the first layout, checked
        // as 12 remaining columns.
        for (const char *column : {"delivered_at", "read_at", "sealing", "recipients", "tries", "waited"}) {
            old.exec(std::string("ALTER TABLE messages DROP COLUMN ") + column);
        }
        old.exec("UPDATE meta SET value = 1 WHERE key = 'schema'");
        ASSERT_EQ(old.execAndGet("SELECT count(*) FROM pragma_table_info('messages')").getInt(), 12);
        // A save of that version still waits beside the file: a status, in its layout.
        QByteArray save;
        {
            // The transaction is never committed, so its destructor rolls back: the row keeps its
            // old status, while the recorder has captured the change as a patchset.
            SQLite::Transaction rolledBack(old);
            history::PatchRecorder recorder(old.getHandle());
            old.exec("UPDATE messages SET status = 'read' WHERE id = 'a-m1'");
            save = recorder.patchset();
        }
        // The value the meta table holds under pending_written, or 0 when that row is absent,
        // opens the pending file for the appended save.
        const qint64 written =
            old.execAndGet("SELECT coalesce((SELECT value FROM meta WHERE key = 'pending_written'), 0)").getInt64();
        history::PendingSaves pending;
        ASSERT_TRUE(pending.open(historyPath() + QStringLiteral("-pending"), quint64(written)));
        ASSERT_TRUE(pending.append(save));
    }

    const QDateTime delivered = QDateTime::fromMSecsSinceEpoch(1'700'000'050'000, Qt::UTC);
    {
        history::HistoryDatabase db;
        const auto opened = db.open(historyPath());
        ASSERT_TRUE(opened.ok) << opened.error.toStdString();
        // An upgraded file reports no damage reason.
        EXPECT_TRUE(opened.damageReason.isEmpty()) << "upgraded, not moved aside";
        const auto front = db.readFront(*storageKey, ChatHistory::kPageSize);
        MessageList list = front.pages.value("a");
        ASSERT_EQ(list.size(), 3);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(list[i].text(), kSecret + QString::number(i));
            // Rows from the first layout have no receipt times and no travel details.
            EXPECT_FALSE(list[i].deliveredAt());
            EXPECT_FALSE(list[i].readAt());
            EXPECT_FALSE(list[i].travel().isKnown());
        }
        EXPECT_EQ(list[1].status(), MessageStatus::read) << "the waiting save went in before the layout changed";
        // The new columns take what comes next.
        list[2] = list[2].withTimes(delivered, std::nullopt);
        list[0] = list[0].withTravel({.sealing = MessageSealing::ratchet, .tries = 2});
        db.save(front.chats, MessageMap{{"a", list}}, *storageKey);
    }
    SQLite::Database raw(historyPath().toStdString(), SQLite::OPEN_READONLY);
    // The schema number was raised to 2.
    EXPECT_EQ(raw.execAndGet("SELECT value FROM meta WHERE key = 'schema'").getInt(), 2);
    history::HistoryDatabase again;
    ASSERT_TRUE(again.open(historyPath()).ok);
    const MessageList list = again.readFront(*storageKey, ChatHistory::kPageSize).pages.value("a");
    ASSERT_EQ(list.size(), 3);
    // The values written into the new columns read back unchanged.
    EXPECT_EQ(list[2].deliveredAt(), delivered);
    EXPECT_EQ(list[0].travel(), (MessageTravel{.sealing = MessageSealing::ratchet, .tries = 2}));
    EXPECT_EQ(list[1].status(), MessageStatus::read);
}
