// What a bubble shows beside the text: its links (and nothing else of the
// text taken as markup), the day a separator names; and a message deleted
// from this device only.

#include "ChatTestSupport.h"
#include "MessageText.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::testing;

namespace {

// Only http and https addresses become links; all other text is HTML-escaped, newlines become
// <br>, a trailing period stays outside the link, & is written as &amp; inside href, and a quote
// ends the address.
TEST(MessageTextTest, WebAddressesBecomeLinksAndTheRestStaysText)
{
    const struct {
        const char *text;
        const char *html;
    } cases[] = {
        {"no link here", ""},
        {"ftp://example.org and mailto:a@b.c are not offered", ""},
        {"see https://example.org/a?b=1&c=2.", R"(see <a href="https://example.org/a?b=1&amp;c=2">https://example.org/a?b=1&amp;c=2</a>.)"},
        {"<b>x</b> http://x.io\nnext line", R"(&lt;b&gt;x&lt;/b&gt; <a href="http://x.io">http://x.io</a><br>next line)"},
        {"(HTTPS://A.B/c)", R"((<a href="HTTPS://A.B/c">HTTPS://A.B/c</a>))"},
        {"a quote stops it: http://e.vil\"onmouseover=x", R"(a quote stops it: <a href="http://e.vil">http://e.vil</a>&quot;onmouseover=x)"},
        {"just the scheme http:// is no link", ""},
    };
    // The input text is streamed into the failure message, so a failing case names itself.
    for (const auto &c : cases) {
        EXPECT_EQ(linkedHtml(QString::fromUtf8(c.text)), QString::fromUtf8(c.html)) << c.text;
    }
}

// 2025-03-01 to 2026-03-01 is 365 days because February 2026 has no 29th; the German long format
// names the weekday.
TEST(MessageTextTest, DaysAgoCountsCalendarDays)
{
    const QDate today(2026, 3, 1);
    EXPECT_EQ(daysAgo(today, today), 0);
    EXPECT_EQ(daysAgo(QDate(2026, 2, 28), today), 1);
    EXPECT_EQ(daysAgo(QDate(2025, 3, 1), today), 365);
    EXPECT_EQ(dayText(QDate(2026, 2, 28), QLocale(QLocale::German)), QStringLiteral("Samstag, 28. Februar 2026"));
}

TEST(MessageTextTest, TheFullTimeKeepsTheBubblesClockInEveryLanguage)
{
    const QDateTime time(QDate(2026, 3, 14), QTime(16, 16, 5));
    const QLocale american(QLocale::English, QLocale::UnitedStates);
    // The date part follows the locale's long format, while the clock is always 24-hour with
    // seconds, in Latin digits even for Arabic (Egypt).
    EXPECT_EQ(fullDateTime(time, american), american.toString(time.date(), QLocale::LongFormat) + " 16:16:05");
    EXPECT_TRUE(fullDateTime(time, QLocale(QLocale::Arabic, QLocale::Egypt)).endsWith(" 16:16:05"));
}

TEST(MessageTextTest, DeleteForMeRemovesAnyMessageAndTheTileFollows)
{
    QTemporaryDir dir;
    ChatClient client{dir.path(), Identity::generate(true), kNoRelay};
    const QString chat = client.chat().addChat(QStringLiteral("Ada"), QString(64, u'a'));
    client.send(chat, QStringLiteral("first"));
    client.send(chat, QStringLiteral("second"));
    const MessageList sent = client.messages(chat);
    ASSERT_EQ(sent.size(), 2);

    // An unknown id returns false and changes nothing; a known one returns true.
    EXPECT_FALSE(client.chat().deleteMessage(chat, QStringLiteral("no such id")));
    EXPECT_TRUE(client.chat().deleteMessage(chat, sent.last().id()));
    // After the last message is deleted, the chat's tile shows the message before it; the restart
    // then checks that the deletion was stored.
    EXPECT_EQ(client.state().findChat(chat)->lastMessage(), QStringLiteral("first"));
    client.restart();
    ASSERT_EQ(client.messages(chat).size(), 1);
    EXPECT_EQ(client.messages(chat).first().text(), QStringLiteral("first"));
}

} // namespace
