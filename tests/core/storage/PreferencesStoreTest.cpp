/*
 * Exercises the preferences store on a profile in a fresh temporary folder for each test: values
 * that keep their kind, deferred writes that reach disk and survive a reopen, and recovery from a
 * damaged, uncreatable, read-only or full store. Most tests open several stores on the same
 * profile one after another, so what one store wrote is checked by reading it back through a new
 * one. The fixture's log capture collects the lines logged during a test, and each test searches
 * them for a warning or error prefix, or expects none at all.
 */
#include "storage/PreferencesStore.h"
#include "storage/Profile.h"

#include "StorageTestSupport.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <QTest>

#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::testing;

namespace {

class PreferencesStoreTest : public ::testing::Test {
protected:
    QTemporaryDir tmp;
    // Members initialize in declaration order, so the temporary folder must be declared above,
    // since the profile is built from its path.
    Profile profile = Profile::inDirectory(tmp.path());
    // Outlives every store a test opens, so lines logged by stores destroyed at the end of an
    // inner scope are still collected.
    LogCapture logs;
};

} // namespace

TEST_F(PreferencesStoreTest, EachValueKeepsItsKind)
{
    PreferencesStore store(profile);
    store.setString("cv_avatar_1", "/home/me/a.png");
    store.setBool("cv_tor_1", true);
    store.setString("cv_empty_1", "");

    EXPECT_EQ(store.getString("cv_avatar_1"), "/home/me/a.png");
    EXPECT_EQ(store.getBool("cv_tor_1"), true);
    EXPECT_EQ(store.getString("cv_empty_1"), "");
    // A getter of the wrong kind gives nothing, not a converted value, in both directions.
    EXPECT_EQ(store.getBool("cv_avatar_1"), std::nullopt);
    EXPECT_EQ(store.getString("cv_tor_1"), std::nullopt);
    EXPECT_EQ(store.kindOf("cv_tor_1"), PreferencesStore::Kind::boolean);
    EXPECT_EQ(store.kindOf("cv_avatar_1"), PreferencesStore::Kind::text);
    EXPECT_EQ(store.kindOf("missing"), std::nullopt);

    // A new value of the other kind replaces the old one.
    store.setBool("cv_avatar_1", false);
    // The text value is replaced, not kept beside the boolean: one key holds one value of one
    // kind.
    EXPECT_EQ(store.getString("cv_avatar_1"), std::nullopt);
    EXPECT_EQ(store.getBool("cv_avatar_1"), false);

    store.remove("cv_tor_1");
    EXPECT_FALSE(store.containsKey("cv_tor_1"));
    // Sorted before comparing, so the test does not depend on the order keys() returns; the key
    // holding an empty string is still listed.
    QStringList keys = store.keys();
    keys.sort();
    EXPECT_EQ(keys, QStringList({"cv_avatar_1", "cv_empty_1"}));
}

TEST_F(PreferencesStoreTest, ChangesReachDiskOnTheNextEventLoopTurnAndSurviveRestart)
{
    const QString big(300'000, QChar(0x0416)); // multi-byte UTF-8, several pages
    {
        PreferencesStore store(profile);
        store.setString("cv_messages_1", big);
        store.setBool("cv_notif_sound_1", false);
        store.setString("gone", "x");
        store.remove("gone");
        // Written by the background writer, started on the next turn.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !store.hasPendingChanges(); }, 10000));

        // A second reader already sees the flushed values while the first is open.
        PreferencesStore reader(profile);
        // The 300,000 characters take two UTF-8 bytes each, about 600 KB, and come back whole
        // through a store opened while the writer is still alive.
        EXPECT_EQ(reader.getString("cv_messages_1"), big);

        store.setString("cv_chats_1", "[]"); // left to the destructor
    }
    PreferencesStore again(profile);
    // The store file opened normally, so values go to disk and not only to memory.
    EXPECT_TRUE(again.isPersistent());
    EXPECT_EQ(again.getString("cv_messages_1"), big);
    EXPECT_EQ(again.getBool("cv_notif_sound_1"), false);
    EXPECT_EQ(again.getString("cv_chats_1"), "[]");
    EXPECT_FALSE(again.containsKey("gone"));

    again.clear();
    again.setString("after_clear", "1"); // a write after clear in the same turn survives it
    // flush() saves at once and reports success, instead of waiting for the event loop.
    ASSERT_TRUE(again.flush());
    PreferencesStore cleared(profile);
    // Only the key set after clear() is left.
    EXPECT_EQ(cleared.keys(), QStringList{"after_clear"});
    // A normal run logs nothing at all.
    EXPECT_TRUE(logs.lines().isEmpty()) << logs.joined().toStdString();
}

TEST_F(PreferencesStoreTest, DamagedStoreIsMovedAsideAndTheStoreStartsEmpty)
{
    // Filler bytes in place of the store file, which cannot be read as a store.
    const QByteArray garbage(8192, 'x');
    writeAll(profile.preferencesPath(), garbage);
    {
        PreferencesStore store(profile);
        EXPECT_TRUE(store.keys().isEmpty());
        // The damaged file is moved aside and a new store is made in its place, so writes still
        // reach disk.
        EXPECT_TRUE(store.isPersistent());
        store.setBool("cv_p2p_1", true);
    }
    EXPECT_TRUE(logs.any("[PreferencesStore] WARNING: ")) << logs.joined().toStdString();
    // Exactly one copy was kept aside, byte for byte the damaged file.
    const QStringList aside = damagedCopies(profile.dataDir());
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(readAll(profile.dataDir() + "/" + aside.first()), garbage);
    // The value set before the destructor ran was saved into the new store.
    EXPECT_EQ(PreferencesStore(profile).getBool("cv_p2p_1"), true);
}

TEST_F(PreferencesStoreTest, UncreatableFolderKeepsValuesInMemory)
{
    // A plain file where a folder must go, so the data folder below it cannot be created.
    writeAll(tmp.path() + "/file", "not a folder");
    PreferencesStore store(tmp.path() + "/file/data/preferences.sqlite");
    EXPECT_FALSE(store.isPersistent());
    store.setString("k", "v");
    EXPECT_EQ(store.getString("k"), "v");
    // No store file exists, so flush() fails while the value stays readable from memory.
    EXPECT_FALSE(store.flush());
    EXPECT_TRUE(logs.any("[PreferencesStore] ERROR: ")) << logs.joined().toStdString();
}

TEST_F(PreferencesStoreTest, ReadOnlyFolderShowsStoredValuesAndChangesNothing)
{
    {
        PreferencesStore store(profile);
        store.setString("cv_avatar_1", "kept");
    }
    const QByteArray before = readAll(profile.preferencesPath());
    auto mount = ScopedReadOnly::make(profile.dataDir());
    if (!mount) {
        // The rest of the test needs a folder the store cannot write to.
        GTEST_SKIP() << "cannot make the folder read-only";
    }
    {
        PreferencesStore store(profile);
        EXPECT_FALSE(store.isPersistent());
        EXPECT_EQ(store.getString("cv_avatar_1"), "kept");
        // The change is held in memory only.
        store.setString("cv_avatar_1", "changed");
        EXPECT_EQ(store.getString("cv_avatar_1"), "changed");
    }
    EXPECT_TRUE(logs.any("[PreferencesStore] ERROR: ")) << logs.joined().toStdString();
    // The file is unchanged and no damaged copy was made: a store it cannot write is not treated
    // as damaged.
    EXPECT_EQ(readAll(profile.preferencesPath()), before);
    EXPECT_TRUE(damagedCopies(profile.dataDir()).isEmpty());
}

TEST_F(PreferencesStoreTest, FullDiskKeepsTheOldValueOnDiskAndTheNewOneInMemory)
{
    // A 512k file system mounted over the data folder, so a large value cannot fit.
    auto mount = ScopedTmpfs::make(profile.dataDir(), "512k");
    if (!mount) {
        GTEST_SKIP() << "needs root to mount a small file system";
    }
    {
        PreferencesStore store(profile);
        store.setString("cv_messages_1", "old");
        ASSERT_TRUE(store.flush());
        // Two million characters take at least 2,000,000 bytes, far more than the 512k of the
        // mount, so the next flush fails.
        store.setString("cv_messages_1", QString(2'000'000, 'm'));
        EXPECT_FALSE(store.flush());
        EXPECT_EQ(store.getString("cv_messages_1")->size(), 2'000'000);
        // The failed change stays pending, and the in-memory value is the large one.
        EXPECT_TRUE(store.hasPendingChanges());
        // Room again: the pending change is saved by the next flush.
        store.setString("cv_messages_1", "new");
        EXPECT_TRUE(store.flush());
        // Too large again; the destructor cannot save it either, so disk keeps "new".
        store.setString("cv_messages_1", QString(2'000'000, 'm'));
        EXPECT_FALSE(store.flush());
    }
    EXPECT_TRUE(logs.any("[PreferencesStore] ERROR: could not save")) << logs.joined().toStdString();
    EXPECT_EQ(PreferencesStore(profile).getString("cv_messages_1"), "new");
}

namespace {

// Keeps only the owner, group and other bits of the Qt permission flags and drops the current-user
// bits, so the result compares with the two constants below, built from the same flags.
unsigned modeOf(const QString &path)
{
    return unsigned(QFileInfo(path).permissions() & (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                     QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                                     QFile::ReadOther | QFile::WriteOther | QFile::ExeOther));
}

// Owner read, write and search only, for the folder.
constexpr unsigned kFolderMode = unsigned(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
// Owner read and write only, for the store and its side files.
constexpr unsigned kFileMode = unsigned(QFile::ReadOwner | QFile::WriteOwner);

} // namespace

// The store holds the whole chat history: made for the user alone, and a
// store left readable by an earlier version is tightened when it opens.
TEST_F(PreferencesStoreTest, TheHistoryIsReadableByTheUserAlone)
{
    const QString path = profile.preferencesPath();
    {
        PreferencesStore store(profile);
        store.setString("cv_messages_1", "{}");
        ASSERT_TRUE(QCoro::waitFor(store.persist()));
        EXPECT_EQ(modeOf(QFileInfo(path).absolutePath()), kFolderMode);
        // The SQLite side files may not exist at this point, so each is checked only when present.
        for (const QString &file : {path, path + "-wal", path + "-shm"}) {
            if (QFile::exists(file)) {
                EXPECT_EQ(modeOf(file), kFileMode) << file.toStdString();
            }
        }
    }
    // Opens the file to owner read and write plus group and other read, and the folder to the same
    // plus search for all, then expects both to be tightened when the store opens again.
    const auto loose = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    ASSERT_TRUE(QFile(path).setPermissions(loose));
    ASSERT_TRUE(QFile(QFileInfo(path).absolutePath())
                    .setPermissions(loose | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther));
    PreferencesStore again(profile);
    EXPECT_EQ(again.getString("cv_messages_1"), "{}");
    EXPECT_EQ(modeOf(path), kFileMode);
    EXPECT_EQ(modeOf(QFileInfo(path).absolutePath()), kFolderMode);
}
