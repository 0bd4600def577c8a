/*
 * Checks how LocaleNotifier and SendModeNotifier read their choice from preferences, where a value
 * may sit under a current key ending in "_1" or an older bare key. Each table case gets a fresh
 * preferences file, seeds it with put(), builds the store, waits for its load, and compares the
 * state and the keys left behind. The setter tests check that a new choice is written to the
 * current key straight away.
 */
#include "StoreTestSupport.h"

#include "storage/PreferencesStore.h"
#include "stores/LocaleNotifier.h"
#include "stores/SendModeNotifier.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

using namespace corvane;
using namespace corvane::testing;

namespace {

// What the preferences hold under the current key and the older key.
struct Stored {
    // Both values default to nullopt, so a case lists only what it seeds; for example {"fr"} sets
    // only the current key.
    Stored(std::optional<QString> c = std::nullopt, std::optional<QString> o = std::nullopt)
        : current(std::move(c)), older(std::move(o))
    {
    }
    std::optional<QString> current;
    std::optional<QString> older;
};

// `current` goes to key + "_1" and `older` to the bare key; an absent value writes nothing.
void put(PreferencesStore &prefs, const QString &key, const Stored &s)
{
    if (s.current) prefs.setString(key + "_1", *s.current);
    if (s.older) prefs.setString(key, *s.older);
}

} // namespace

TEST(LocaleNotifier, LoadsMovesAndFallsBack)
{
    struct Case {
        Stored stored;
        QString expectedCode;
        std::optional<QString> expectedCurrentKey;
        bool olderKeyLeft;
    };
    // Traced: {nullopt, "de"} loads de, copies it to cv_locale_1 and removes cv_locale. {"fr",
    // "de"} uses fr and leaves cv_locale alone. Unknown "xx" and wrongly cased "DE" fall back to
    // ru, but remain stored exactly as they were.
    const Case cases[] = {
        {{}, "ru", std::nullopt, false},
        {{std::nullopt, "de"}, "de", "de", false},
        {{"fr", "de"}, "fr", "fr", true},
        {{"xx"}, "ru", "xx", false},
        {{"DE"}, "ru", "DE", false},
    };
    for (const Case &c : cases) {
        QTemporaryDir dir;
        PreferencesStore prefs(dir.filePath("prefs.db"));
        put(prefs, "cv_locale", c.stored);
        LocaleNotifier store(prefs);
        EXPECT_EQ(store.state().code, "ru"); // before the load
        waitLoaded(store);
        EXPECT_EQ(store.state().code, c.expectedCode);
        EXPECT_EQ(prefs.getString("cv_locale_1"), c.expectedCurrentKey);
        EXPECT_EQ(prefs.containsKey("cv_locale"), c.olderKeyLeft);
    }
}

TEST(LocaleNotifier, ChoiceIsStoredAndShownAtOnce)
{
    QTemporaryDir dir;
    PreferencesStore prefs(dir.filePath("prefs.db"));
    LocaleNotifier store(prefs);
    waitLoaded(store);
    QSignalSpy changed(&store, &LocaleNotifier::changed);
    // changed must fire once for one setLocale call.
    store.setLocale(AppLocale::fromCode("ar"));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(store.state().displayName(), QString::fromUtf8("\xF0\x9F\x87\xB8\xF0\x9F\x87\xA6 العربية"));
    EXPECT_EQ(prefs.getString("cv_locale_1"), "ar");
}

TEST(SendModeNotifier, OnlyCtrlEnterChangesTheMode)
{
    // Matching is exact: "CtrlEnter" counts as enter. The older key is read only when no current
    // key exists, so in the last case the current "enter" wins over the older "ctrlEnter".
    const std::pair<Stored, SendMode> cases[] = {
        {{}, SendMode::enter},
        {{"ctrlEnter"}, SendMode::ctrlEnter},
        {{"enter"}, SendMode::enter},
        {{"CtrlEnter"}, SendMode::enter},
        {{std::nullopt, "ctrlEnter"}, SendMode::ctrlEnter},
        {{"enter", "ctrlEnter"}, SendMode::enter},
    };
    for (const auto &[stored, expected] : cases) {
        QTemporaryDir dir;
        PreferencesStore prefs(dir.filePath("prefs.db"));
        put(prefs, "cv_send_mode", stored);
        SendModeNotifier store(prefs);
        waitLoaded(store);
        EXPECT_EQ(store.state(), expected);
        // A current key keeps the older one untouched.
        EXPECT_EQ(prefs.containsKey("cv_send_mode"), stored.current.has_value() && stored.older.has_value());
    }
}

TEST(SendModeNotifier, ChoiceIsStored)
{
    QTemporaryDir dir;
    PreferencesStore prefs(dir.filePath("prefs.db"));
    SendModeNotifier store(prefs);
    waitLoaded(store);
    // getString sees each setMode's value at once, with no event loop turn in between.
    store.setMode(SendMode::ctrlEnter);
    EXPECT_EQ(prefs.getString("cv_send_mode_1"), "ctrlEnter");
    store.setMode(SendMode::enter);
    EXPECT_EQ(prefs.getString("cv_send_mode_1"), "enter");
}
