// corvane-cli settings: shown as JSON, changed with "settings set", and acted
// on: auto-delete empties the history file, Tor mode sends nothing without
// its proxy.
#include "CliHarness.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QTcpServer>

#include <SQLiteCpp/SQLiteCpp.h>

#include <gtest/gtest.h>

namespace corvane::e2e {
namespace {

// Requires the run to pass quietSuccess and returns its only JSON line. Any other line count gives
// an empty object, so every key lookup on it then fails its comparison.
QJsonObject settingsOf(const CliRun &run)
{
    EXPECT_TRUE(quietSuccess(run));
    const QList<QJsonObject> lines = run.jsonLines();
    return lines.size() == 1 ? lines.front() : QJsonObject();
}

TEST_F(CliTest, SettingsAreShownAsJsonAndSetOneByOne)
{
    const CliProfile ann = profile(QStringLiteral("ann"));
    const QJsonObject fresh = settingsOf(ann.run({QStringLiteral("settings")}));
    EXPECT_EQ(fresh.value(QStringLiteral("auto_delete")).toString(), QStringLiteral("off"));
    // The toBool fallback is the opposite of the expected value, so a missing key fails rather
    // than passing by default. The toBool(false) two lines down does the same for an expected
    // true.
    EXPECT_EQ(fresh.value(QStringLiteral("tor")).toBool(true), false);
    EXPECT_EQ(fresh.value(QStringLiteral("tor_proxy")).toString(), QStringLiteral("127.0.0.1:9050"));
    EXPECT_EQ(fresh.value(QStringLiteral("notifications_preview")).toBool(false), true);

    // Each case gives the words after "settings set", the JSON key they change (underscored where
    // the command uses a hyphen) and the value that key must then show.
    struct Case {
        QStringList set;
        const char *key;
        QJsonValue shown;
    };
    // Tor is turned on and back off, and auto-delete ends at off. The profile leaves the loop as
    // it began, except for notification previews.
    const QList<Case> cases = {
        {{"auto-delete", "5m"}, "auto_delete", QStringLiteral("5m")},
        {{"auto-delete", "7d"}, "auto_delete", QStringLiteral("7d")},
        {{"auto-delete", "off"}, "auto_delete", QStringLiteral("off")},
        {{"tor", "on"}, "tor", true},
        {{"notifications-preview", "off"}, "notifications_preview", false},
        {{"tor", "off"}, "tor", false},
    };
    for (const Case &each : cases) {
        const QJsonObject shown = settingsOf(ann.run(QStringList{QStringLiteral("settings"), QStringLiteral("set")} + each.set));
        // "settings set" prints the whole settings object, so its own output is checked first. A
        // separate plain "settings" run then shows the value was stored.
        EXPECT_EQ(shown.value(QLatin1String(each.key)), each.shown) << each.set.join(' ').toStdString();
        // Stored: the next run reads the same.
        EXPECT_EQ(settingsOf(ann.run({QStringLiteral("settings")})).value(QLatin1String(each.key)), each.shown);
    }
    // An unknown duration unit, a word other than on/off, and an unknown setting name each exit
    // with code 2.
    for (const QStringList &wrong : {QStringList{"auto-delete", "3w"}, QStringList{"tor", "yes"},
                                     QStringList{"p2p", "on"}}) {
        EXPECT_EQ(ann.run(QStringList{QStringLiteral("settings"), QStringLiteral("set")} + wrong).exitCode, 2)
            << wrong.join(' ').toStdString();
    }
    // A --tor-proxy value that is not host:port is refused with code 2, even when the command only
    // shows settings.
    EXPECT_EQ(ann.run({QStringLiteral("--tor-proxy"), QStringLiteral("nowhere"), QStringLiteral("settings")}).exitCode,
              2);
    // A valid --tor-proxy given with a plain "settings" is kept: a later run without the option
    // still shows it.
    const QJsonObject proxied = settingsOf(
        ann.run({QStringLiteral("--tor-proxy"), QStringLiteral("127.0.0.2:9150"), QStringLiteral("settings")}));
    EXPECT_EQ(proxied.value(QStringLiteral("tor_proxy")).toString(), QStringLiteral("127.0.0.2:9150"));
    EXPECT_EQ(settingsOf(ann.run({QStringLiteral("settings")})).value(QStringLiteral("tor_proxy")).toString(),
              QStringLiteral("127.0.0.2:9150"));
}

// Two messages are sent, and the later one is aged two hours in the SQLite file. Setting
// auto-delete to 1h must then remove it from the listed history, from the file and from the chat's
// last-message preview.
TEST_F(CliPairTest, AutoDeleteEmptiesTheHistoryFileOfOlderMessages)
{
    ASSERT_TRUE(quietSuccess(alice->run({QStringLiteral("send"), bobId, QStringLiteral("kept for an hour")})));
    ASSERT_TRUE(quietSuccess(alice->run({QStringLiteral("send"), bobId, QStringLiteral("sent long ago")})));
    ASSERT_EQ(alice->messages(bobId).size(), 2);

    // The second message is made two hours old where it is stored.
    const QString history = alice->dir() + QStringLiteral("/data/history.sqlite");
    // Timestamps are milliseconds since the epoch, so two hours is 7200000 ms before now.
    const qint64 twoHoursAgo = QDateTime::currentMSecsSinceEpoch() - 2 * 3600 * 1000;
    {
        // The connection lives only inside this block and is closed before the CLI opens the file
        // again.
        SQLite::Database db(history.toStdString(), SQLite::OPEN_READWRITE);
        // MAX(seq) picks the last stored row, "sent long ago". exec returning 1 confirms exactly
        // one row changed.
        SQLite::Statement age(db, "UPDATE messages SET timestamp = ? WHERE seq = (SELECT MAX(seq) FROM messages)");
        age.bind(1, static_cast<int64_t>(twoHoursAgo));
        ASSERT_EQ(age.exec(), 1);
    }
    // Setting the option alone, with no other command, already removes the aged message.
    ASSERT_TRUE(quietSuccess(
        alice->run({QStringLiteral("settings"), QStringLiteral("set"), QStringLiteral("auto-delete"), QStringLiteral("1h")})));

    const QList<QJsonObject> left = alice->messages(bobId);
    ASSERT_EQ(left.size(), 1);
    EXPECT_EQ(left.front().value(QStringLiteral("text")).toString(), QStringLiteral("kept for an hour"));
    SQLite::Database db(history.toStdString(), SQLite::OPEN_READONLY);
    // Counting rows in the file shows the row is gone from storage, not just hidden from listings.
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM messages").getInt(), 1);
    EXPECT_NE(alice->chat(bobId).value(QStringLiteral("last_message")).toString(), QStringLiteral("sent long ago"))
        << "the tile no longer previews a deleted message";
}

// A port is bound and then released, so the proxy address points at a local port that refuses
// connections. With Tor on, both send and listen must fail with the exact one-line error naming
// that address, and Bob must receive nothing.
TEST_F(CliPairTest, TorModeWithoutItsProxySaysSoAndSendsNothing)
{
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    // The port is read before close, because QTcpServer reports port 0 once it no longer listens.
    const QString proxy = QStringLiteral("127.0.0.1:%1").arg(closed.serverPort());
    closed.close(); // the port now refuses
    ASSERT_TRUE(quietSuccess(alice->run({QStringLiteral("--tor-proxy"), proxy, QStringLiteral("settings"),
                                         QStringLiteral("set"), QStringLiteral("tor"), QStringLiteral("on")})));

    const CliRun sent = alice->run({QStringLiteral("send"), bobId, QStringLiteral("not through")});
    EXPECT_TRUE(failedWithOneLine(sent));
    EXPECT_EQ(sent.errorLines().value(0), QStringLiteral("corvane-cli: error: Tor proxy unreachable at ") + proxy);
    const CliRun listened = alice->run({QStringLiteral("listen"), QStringLiteral("--seconds"), QStringLiteral("1")});
    EXPECT_TRUE(failedWithOneLine(listened));
    EXPECT_EQ(listened.errorLines().value(0), QStringLiteral("corvane-cli: error: Tor proxy unreachable at ") + proxy);

    // Bob, direct, never gets it.
    const CliRun heard = bob->run({QStringLiteral("listen"), QStringLiteral("--seconds"), QStringLiteral("2")});
    // Bob listens directly for two seconds and ends quietly with no output lines, so nothing
    // reached him.
    EXPECT_TRUE(quietSuccess(heard));
    EXPECT_TRUE(heard.lines().isEmpty());
}

} // namespace
} // namespace corvane::e2e
