/*
 * Tests how SettingsNotifier loads the app settings from preferences. This covers the one-time
 * move of older bare keys to the "_1" keys, the normalisation of the auto-delete timer label, and
 * what the setters write back. Each fixture test gets its own preferences file in a temporary
 * directory. The store is built over that file, and waitLoaded lets its asynchronous load finish
 * before the state and stored keys are checked.
 */
#include "StoreTestSupport.h"

#include "storage/PreferencesStore.h"
#include "stores/SettingsNotifier.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

using namespace corvane;
using namespace corvane::testing;

namespace {

class SettingsNotifierTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // Declared after dir, so the file path is taken from a temporary directory that already
    // exists.
    PreferencesStore prefs{dir.filePath("prefs.db")};
};

} // namespace

TEST_F(SettingsNotifierTest, FreshInstallShowsDefaultsAndWritesNothing)
{
    SettingsNotifier store(prefs);
    waitLoaded(store);
    EXPECT_EQ(store.state(), SettingsState{});
    // Loading only defaults must leave the preferences file without a single key.
    EXPECT_TRUE(prefs.keys().isEmpty());
}

TEST_F(SettingsNotifierTest, OlderKeysMoveOnceWhenTheTorKeyIsAmongThem)
{
    // cv_tor being among the older keys is what makes all of them move together.
    prefs.setBool("cv_tor", true);
    prefs.setBool("cv_p2p", false);
    prefs.setString("cv_auto_delete_timer", "7 días");
    prefs.setString("cv_avatar", "/pics/me.png");
    SettingsNotifier store(prefs);
    waitLoaded(store);

    EXPECT_TRUE(store.state().torEnabled);
    EXPECT_FALSE(store.state().p2pEnabled);
    EXPECT_EQ(store.state().autoDeleteTimer, "7d");
    EXPECT_EQ(store.state().avatarPath, "/pics/me.png");
    // The moved value now lives under the current key.
    EXPECT_EQ(prefs.getBool("cv_tor_1"), true);
    // The stored label keeps its old form until the next save.
    EXPECT_EQ(prefs.getString("cv_auto_delete_timer_1"), "7 días");
    for (const char *older : {"cv_tor", "cv_p2p", "cv_auto_delete_timer", "cv_avatar"}) {
        EXPECT_FALSE(prefs.containsKey(older)) << older;
    }
}

// With cv_tor_1 present, no older key is read or moved: cv_tor=true and cv_p2p=false are ignored,
// and p2p keeps its default of true.
TEST_F(SettingsNotifierTest, CurrentKeysRuleAndOlderKeysStay)
{
    prefs.setBool("cv_tor_1", false);
    prefs.setBool("cv_tor", true);
    prefs.setBool("cv_p2p", false);
    SettingsNotifier store(prefs);
    waitLoaded(store);
    EXPECT_FALSE(store.state().torEnabled);
    EXPECT_TRUE(store.state().p2pEnabled);
    EXPECT_TRUE(prefs.containsKey("cv_tor"));
    EXPECT_TRUE(prefs.containsKey("cv_p2p"));
}

TEST(SettingsTimer, NormalisesOnlyExactLabels)
{
    // Only whole labels from a fixed set are mapped. A changed case ("1 Hour") or a trailing space
    // passes through untouched, an unknown label stays as it is, and a missing value gives the 24h
    // default.
    const std::pair<std::optional<QString>, QString> cases[] = {
        {QStringLiteral("7 días"), "7d"},      {QStringLiteral("24 Stunden"), "24h"},
        {QStringLiteral("1 hour"), "1h"},      {QStringLiteral("5分"), "5m"},
        {QStringLiteral("5m"), "5m"},          {QStringLiteral("7 أيام"), "7d"},
        {QStringLiteral("1 Hour"), "1 Hour"},  {QStringLiteral("1 hour "), "1 hour "},
        {QStringLiteral("forever"), "forever"}, {std::nullopt, "24h"},
    };
    for (const auto &[stored, expected] : cases) {
        EXPECT_EQ(normalizeAutoDeleteTimer(stored), expected) << stored.value_or("<none>").toStdString();
    }
}

TEST_F(SettingsNotifierTest, SettersWriteEverythingButAnAbsentAvatar)
{
    prefs.setString("cv_avatar_1", "/kept.png");
    prefs.setBool("cv_tor_1", true);
    SettingsNotifier store(prefs);
    waitLoaded(store);
    // The loaded avatar is written back as it is; nothing clears it.
    store.setNotifications(std::nullopt, false, std::nullopt);
    EXPECT_TRUE(store.state().notificationsSound);
    EXPECT_FALSE(store.state().notificationsVibration);
    EXPECT_TRUE(store.state().notificationsPreview);
    EXPECT_EQ(prefs.getBool("cv_notif_vibration_1"), false);
    EXPECT_EQ(prefs.getBool("cv_notif_sound_1"), true);
    EXPECT_EQ(prefs.getString("cv_auto_delete_timer_1"), "24h");
    EXPECT_EQ(prefs.getString("cv_avatar_1"), "/kept.png");

    // Without an avatar in the state, a save neither writes nor removes the key.
    PreferencesStore other(dir.filePath("other.db"));
    SettingsNotifier noAvatar(other);
    waitLoaded(noAvatar);
    // Set after the load, so the store's state has no avatar while the key holds one.
    other.setString("cv_avatar_1", "/untouched.png");
    noAvatar.setTorEnabled(true);
    EXPECT_EQ(other.getString("cv_avatar_1"), "/untouched.png");
}

TEST_F(SettingsNotifierTest, ValueOfTheWrongKindEndsTheLoad)
{
    // A string stored where a bool is expected aborts the whole load. Every field keeps its
    // default, even fields read without trouble, and the error is logged.
    prefs.setString("cv_p2p_1", "yes");
    LogCapture logs;
    SettingsNotifier store(prefs);
    waitLoaded(store);
    EXPECT_EQ(store.state(), SettingsState{});
    EXPECT_TRUE(logs.any("[SettingsNotifier] load error: "));
}
