// What the window shows and does beside the screens: a tile's preview and
// time, and one window per profile.

#include "SingleInstance.h"
#include "TilePreview.h"
#include "stores/chat/EncryptedPreview.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace corvane;

namespace {

// Builds a text message with fixed ids in chat "c". Outgoing messages are marked sent and received
// ones delivered; a null text is what the undecryptable case passes.
Message message(const std::optional<QString> &text, bool outgoing, const QDateTime &time)
{
    return Message({.id = QStringLiteral("m"),
                    .chatId = QStringLiteral("c"),
                    .senderId = QStringLiteral("s"),
                    .text = text,
                    .type = MessageType::text,
                    .timestamp = time,
                    .status = outgoing ? MessageStatus::sent : MessageStatus::delivered,
                    .isOutgoing = outgoing});
}

// Builds a direct chat whose stored lastMessage is the given preview, the value used when no
// messages are passed.
Chat chatWithPreview(const std::optional<QString> &preview)
{
    ChatFields f;
    f.id = QStringLiteral("c");
    f.name = QStringLiteral("C");
    f.type = ChatType::direct;
    f.lastMessage = preview;
    return Chat(std::move(f));
}

TEST(TilePreview, SaysWhatTheNewestMessageSaidAndWhoWroteIt)
{
    // Every message shares this one fixed instant, so in "newest wins" the later list entry
    // decides, not the timestamp.
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(1700000000000);
    const struct {
        const char *name;
        std::optional<QString> stored;
        QList<Message> messages;
        QString text;
        bool own;
        bool undecryptable;
    } cases[] = {
        {"own", std::nullopt, {message(QStringLiteral("hello"), true, at)}, QStringLiteral("hello"), true, false},
        {"received", std::nullopt, {message(QStringLiteral("hi"), false, at)}, QStringLiteral("hi"), false, false},
        {"on one line", std::nullopt, {message(QStringLiteral("two\nlines  and\tmore"), false, at)},
         QStringLiteral("two lines and more"), false, false},
        {"undecryptable", encryptedPreview(), {message(std::nullopt, false, at)}, QString(), false, true},
        {"newest wins", std::nullopt,
         {message(QStringLiteral("older"), false, at), message(QStringLiteral("newer"), true, at)},
         QStringLiteral("newer"), true, false},
        {"stored only", QStringLiteral("kept"), {}, QStringLiteral("kept"), false, false},
        {"stored old marker", encryptedPreview(), {}, QString(), false, true},
        {"nothing", std::nullopt, {}, QString(), false, false},
    };
    // Runs of whitespace, newlines and tabs included, collapse to single spaces. An unreadable
    // message or a stored encrypted marker gives empty text with undecryptable set; with no
    // messages the stored preview is used.
    for (const auto &c : cases) {
        const TilePreview preview = tilePreview(chatWithPreview(c.stored), &c.messages);
        EXPECT_EQ(preview.text, c.text) << c.name;
        EXPECT_EQ(preview.own, c.own) << c.name;
        EXPECT_EQ(preview.undecryptable, c.undecryptable) << c.name;
    }
}

TEST(TilePreview, TimeOfDayForTodayAndTheDateBefore)
{
    // With a UK locale an earlier day shows as day/month/year. A time on the same day, even just
    // after midnight, shows as hours and minutes, and an invalid time shows nothing.
    const QLocale locale(QLocale::English, QLocale::UnitedKingdom);
    const QDateTime now(QDate(2026, 3, 14), QTime(15, 0));
    EXPECT_EQ(tileTime(QDateTime(QDate(2026, 3, 14), QTime(0, 5)), now, locale), QStringLiteral("00:05"));
    EXPECT_EQ(tileTime(QDateTime(QDate(2026, 3, 13), QTime(23, 59)), now, locale), QStringLiteral("13/03/2026"));
    EXPECT_EQ(tileTime(QDateTime(), now, locale), QString());
    // The same clock as the bubbles, not the locale's twelve hours.
    const QLocale american(QLocale::English, QLocale::UnitedStates);
    EXPECT_EQ(tileTime(QDateTime(QDate(2026, 3, 14), QTime(16, 16)), now, american), QStringLiteral("16:16"));
}

TEST(SingleInstance, ASecondStartRaisesTheWindowThatListens)
{
    QTemporaryDir dir;
    const QString path = SingleInstance::socketPath(dir.path());
    // With nothing listening, the call gives up within the half-second timeout and returns false.
    EXPECT_FALSE(SingleInstance::raiseRunning(path, std::chrono::milliseconds(500))) << "none listens yet";

    {
        // A socket file left by an app that ended is replaced.
        SingleInstance ended;
        ASSERT_TRUE(ended.listen(path));
    }
    SingleInstance running;
    // errorString is streamed so that a failed listen reports why.
    ASSERT_TRUE(running.listen(path)) << running.errorString().toStdString();
    QSignalSpy raised(&running, &SingleInstance::raiseRequested);
    // The second start asks from another thread: this one answers.
    auto second = std::async(std::launch::async,
                             [&] { return SingleInstance::raiseRunning(path, std::chrono::seconds(10)); });
    // raiseRunning blocks, so it runs on another thread while qWaitFor keeps this thread's event
    // loop turning and lets the listener answer. The 15-second wait is longer than the client's
    // 10-second timeout.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return second.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 15000));
    EXPECT_TRUE(second.get());
    // One second start gives exactly one raiseRequested signal.
    EXPECT_EQ(raised.count(), 1);
}

} // namespace
