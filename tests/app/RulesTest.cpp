// The rules the screens rely on, without a window: initials, the search
// match, the send-key table, which rows count as read, and which field the
// contact reader reads.

#include "ChatSearch.h"
#include "ChatTestSupport.h"
#include "Helpers.h"
#include "MessageListModel.h"
#include "ReadMarks.h"
#include "SendKeys.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::testing;

namespace {

TEST(NameInitial, IsTheFirstGraphemeInUpperCase)
{
    const struct {
        QString name;
        QString initial;
    } cases[] = {
        {QStringLiteral("alice"), QStringLiteral("A")},
        {QStringLiteral("  émile "), QStringLiteral("É")},
        // e + combining acute accent: one grapheme of two code points.
        {QStringLiteral("e\u0301mile"), QStringLiteral("E\u0301")},
        {QStringLiteral("   "), QStringLiteral("?")},
        {QString(), QStringLiteral("?")},
        // A family emoji joined by zero-width joiners, and a flag.
        {QStringLiteral("👨‍👩‍👧 home"), QStringLiteral("👨‍👩‍👧")},
        {QStringLiteral("🇫🇷 Paris"), QStringLiteral("🇫🇷")},
        {QStringLiteral("李雷"), QStringLiteral("李")},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(nameInitial(c.name), c.initial) << c.name.toStdString();
    }
}

TEST(ChatSearch, MatchesTrimmedLowerCaseSubstrings)
{
    EXPECT_TRUE(nameMatches(QStringLiteral("Alice"), QString()));
    EXPECT_TRUE(nameMatches(QStringLiteral("Sally"), QStringLiteral("  AL ")));
    EXPECT_FALSE(nameMatches(QStringLiteral("Bob"), QStringLiteral("  AL ")));
    EXPECT_TRUE(nameMatches(QStringLiteral("Bob"), QStringLiteral("   ")));
    EXPECT_TRUE(nameMatches(QStringLiteral("  Émile  "), QStringLiteral("émi")));
}

TEST(SendKeys, FollowTheModeTable)
{
    using enum SendKeyOutcome;
    const Qt::KeyboardModifiers none;
    const struct {
        SendMode mode;
        int key;
        Qt::KeyboardModifiers modifiers;
        bool repeat;
        SendKeyOutcome outcome;
    } cases[] = {
        {SendMode::enter, Qt::Key_Return, none, false, send},
        {SendMode::enter, Qt::Key_Return, Qt::ShiftModifier, false, newLine},
        {SendMode::enter, Qt::Key_Return, Qt::ControlModifier, false, newLine},
        {SendMode::enter, Qt::Key_Return, Qt::ControlModifier | Qt::ShiftModifier, false, newLine},
        {SendMode::enter, Qt::Key_Return, none, true, swallow},
        {SendMode::enter, Qt::Key_Return, Qt::ShiftModifier, true, newLine},
        {SendMode::enter, Qt::Key_Enter, Qt::KeypadModifier, false, passOn},
        {SendMode::enter, Qt::Key_A, none, false, passOn},
        {SendMode::ctrlEnter, Qt::Key_Return, none, false, newLine},
        {SendMode::ctrlEnter, Qt::Key_Return, Qt::ShiftModifier, false, newLine},
        {SendMode::ctrlEnter, Qt::Key_Return, Qt::ControlModifier, false, send},
        {SendMode::ctrlEnter, Qt::Key_Return, Qt::ControlModifier | Qt::ShiftModifier, false, send},
        {SendMode::ctrlEnter, Qt::Key_Return, Qt::ControlModifier, true, swallow},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(sendKeyOutcome(c.mode, c.key, c.modifiers, c.repeat), c.outcome)
            << sendModePrinted(c.mode).toStdString() << " key=" << c.key << " mods=" << c.modifiers.toInt()
            << " repeat=" << c.repeat;
    }
}

TEST(ContactReader, ReadsTheNameFieldFirst)
{
    const QString key(64, u'a');
    const QString other(64, u'b');
    ContactReader reader;
    const QVariantMap fromKey = reader.read(QStringLiteral("Anna"), QStringLiteral("corvane:invite:aaaaaaaa:") + key +
                                                                        QStringLiteral(":Dr: Who"));
    EXPECT_TRUE(fromKey.value("valid").toBool());
    EXPECT_EQ(fromKey.value("name").toString(), "Dr: Who");
    EXPECT_EQ(fromKey.value("shortKey").toString(), QString(16, u'a') + "..." + QString(8, u'a'));

    // A scheme string in the name field wins; the key field is not looked at.
    const QVariantMap fromName =
        reader.read(QStringLiteral(" corvane:contact:") + other + QStringLiteral(":Bea "),
                    QStringLiteral("corvane:contact:") + key + QStringLiteral(":Anna"));
    EXPECT_EQ(fromName.value("key").toString(), other);
    EXPECT_EQ(fromName.value("name").toString(), "Bea");
    EXPECT_FALSE(reader.read(QStringLiteral(" corvane:contact:") + other + QStringLiteral(":"),
                             QStringLiteral("corvane:contact:") + key + QStringLiteral(":Anna"))
                     .value("valid")
                     .toBool());
    EXPECT_TRUE(reader.hasScheme(QStringLiteral("x"), QStringLiteral("  corvane:")));
    EXPECT_FALSE(reader.hasScheme(QStringLiteral("Corvane:"), key));
}

// Which rows a conversation reports as read, on a chat of received messages.
class ReadMarksTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    ChatClient client{dir.path(), Identity::generate(false), RelayAddress{QStringLiteral("127.0.0.1"), 1}};
    const QString sender = QString(64, u'f');

    void SetUp() override
    {
        client.online();
        for (int i = 0; i < 20; ++i) {
            protocol::Json f = protocol::Json::object();
            f["type"] = "message";
            f["id"] = "m" + std::to_string(i);
            f["sender_pk"] = sender.toStdString();
            f["ciphertext"] = "00";
            f["nonce"] = "00";
            Q_EMIT client.chat().relay().messages(f);
        }
        ASSERT_TRUE(waitUntil([&] { return client.messages(sender.left(8)).size() == 20; }));
    }

    static QStringList ids(const QList<ReadMarks::ToMark> &marks)
    {
        QStringList out;
        for (const auto &mark : marks) {
            out << mark.messageId;
        }
        return out;
    }
};

TEST_F(ReadMarksTest, OnlyRowsOnScreenAndEachOnce)
{
    MessageListModel model(client.chat(), sender.left(8));
    ReadMarks marks;
    // Rows 0..2 are on screen (the newest three): m19, m18, m17.
    EXPECT_EQ(ids(marks.take(model, 2, 0)), (QStringList{"m19", "m18", "m17"}));
    // Scrolling up by one row adds only the one new row.
    EXPECT_EQ(ids(marks.take(model, 3, 1)), QStringList{"m16"});
    // Back down: nothing again.
    EXPECT_TRUE(marks.take(model, 2, 0).isEmpty());
    // The list cannot tell at either edge: nothing is guessed.
    EXPECT_TRUE(marks.take(model, -1, -1).isEmpty());
    // Above the oldest row at the top edge: everything from the bottom row up.
    EXPECT_EQ(marks.take(model, -1, 15).size(), 5);
    // A receipt names only messages this side sent: one naming a received
    // message (the sender reusing its id) does not make it read, so a new
    // opening still reports it.
    Q_EMIT client.chat().relay().messages(protocol::Json{
        {"type", "receipt"}, {"message_id", "m10"}, {"receipt_type", "read"}, {"sender_id", sender.left(8).toStdString()}});
    ReadMarks reopened;
    const QStringList again = ids(reopened.take(model, 19, 0));
    EXPECT_EQ(again.size(), 20);
    EXPECT_TRUE(again.contains("m10"));
}

} // namespace
