// The message search of the chat list: folding (case and accents), the
// order and limit of results, the snippet around the match, and the model
// over a real chat store.

#include "ChatTestSupport.h"
#include "MessageSearch.h"
#include "MessageSearchModel.h"
#include "TextFold.h"

#include <QAbstractItemModelTester>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::testing;

namespace {

const QDateTime kStart = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);

Message textMessage(const QString &chatId, const QString &id, const QString &text, int minute)
{
    return Message({.id = id, .chatId = chatId, .senderId = QStringLiteral("me"), .text = text,
                    .timestamp = kStart.addSecs(60 * minute), .isOutgoing = true});
}

// Two chats: Ada's (three messages) and Bob's (two, one undecryptable).
ChatState sampleState()
{
    ChatState state;
    state.chats = {Chat({.id = QStringLiteral("ada"), .name = QStringLiteral("Ada")}),
                   Chat({.id = QStringLiteral("bob"), .name = QStringLiteral("Bob")})};
    state.messages.insert(QStringLiteral("ada"),
                          {textMessage("ada", "a1", QStringLiteral("Meet at the CAFÉ"), 1),
                           textMessage("ada", "a2", QStringLiteral("Straße und Großes"), 3),
                           textMessage("ada", "a3", QStringLiteral("nothing here"), 5)});
    Message hidden({.id = QStringLiteral("b0"), .chatId = QStringLiteral("bob"), .senderId = QStringLiteral("k"),
                    .timestamp = kStart.addSecs(600)});
    state.messages.insert(QStringLiteral("bob"),
                          {hidden, textMessage("bob", "b1", QStringLiteral("the cafe on the corner"), 4)});
    // Messages of a chat that is no longer listed are not searched.
    state.messages.insert(QStringLiteral("gone"), {textMessage("gone", "g1", QStringLiteral("cafe"), 9)});
    return state;
}

QStringList ids(const QList<MessageHit> &hits)
{
    QStringList out;
    for (const MessageHit &hit : hits) {
        out << hit.messageId;
    }
    return out;
}

TEST(MessageSearchTest, FindsByFoldedTextNewestFirst)
{
    const ChatState state = sampleState();
    struct Case {
        const char *search;
        QStringList expected;
    } cases[] = {
        {"café", {"b1", "a1"}},   // accents and case on either side
        {"  CAFE ", {"b1", "a1"}}, // trimmed
        {"Cafe\u0301", {"b1", "a1"}}, // a combining accent typed apart
        {"strasse", {}},          // folding keeps one unit per unit: ß stays ß
        {"STRAẞE", {"a2"}},       // capital sharp s folds to ß
        {"GROSSES", {}},
        {"großes", {"a2"}},
        {"   ", {}},
        {"", {}},
        {"xyz", {}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ids(searchMessages(state, QString::fromUtf8(c.search), 10)), c.expected) << c.search;
    }
    // The limit keeps the newest.
    EXPECT_EQ(ids(searchMessages(state, QStringLiteral("e"), 2)), (QStringList{"a3", "b1"}));
    const QList<MessageHit> hits = searchMessages(state, QStringLiteral("cafe"), 10);
    ASSERT_EQ(hits.size(), 2);
    EXPECT_EQ(hits.at(0).chatId, QStringLiteral("bob"));
    EXPECT_EQ(hits.at(0).chatName, QStringLiteral("Bob"));
    EXPECT_EQ(hits.at(0).time, kStart.addSecs(240));
    // The match in the snippet is the original text, accent and all.
    EXPECT_EQ(hits.at(1).snippet.mid(hits.at(1).matchStart, hits.at(1).matchLength), QStringLiteral("CAFÉ"));
}

TEST(MessageSearchTest, SnippetIsOneLineAroundTheMatch)
{
    ChatState state;
    state.chats = {Chat({.id = QStringLiteral("c"), .name = QStringLiteral("C")})};
    const QString longText = QStringLiteral("first line\nwith many words before the word needle and a long tail "
                                            "that goes on and on well past the end of any snippet we would show");
    // A decomposed accent in the text: the match spans the letter and its mark.
    const QString decomposed = QStringLiteral("re\u0301sume\u0301 attached");
    state.messages.insert(QStringLiteral("c"), {textMessage("c", "long", longText, 1),
                                                textMessage("c", "dec", decomposed, 2)});

    const QList<MessageHit> needle = searchMessages(state, QStringLiteral("NEEDLE"), 5);
    ASSERT_EQ(needle.size(), 1);
    const MessageHit &hit = needle.first();
    EXPECT_TRUE(hit.snippet.startsWith(QStringLiteral("…"))) << hit.snippet.toStdString();
    EXPECT_TRUE(hit.snippet.endsWith(QStringLiteral("…")));
    EXPECT_FALSE(hit.snippet.contains(QLatin1Char('\n')));
    EXPECT_EQ(hit.snippet.mid(hit.matchStart, hit.matchLength), QStringLiteral("needle"));
    EXPECT_LT(hit.snippet.size(), longText.size());

    const QList<MessageHit> resume = searchMessages(state, QStringLiteral("résumé"), 5);
    ASSERT_EQ(resume.size(), 1);
    EXPECT_EQ(resume.first().snippet.mid(resume.first().matchStart, resume.first().matchLength),
              QStringLiteral("re\u0301sume\u0301"));
    EXPECT_EQ(resume.first().snippet, decomposed) << "a short text is shown whole";
}

TEST(MessageSearchTest, FoldedTextMapsBackToTheOriginal)
{
    FoldedText folded;
    folded.assign(QStringLiteral("ÀB\u0301ç"));
    EXPECT_EQ(folded.text().toString(), QStringLiteral("abc"));
    EXPECT_EQ(folded.originalStart(1), 1);
    EXPECT_EQ(folded.originalEnd(1, 1), 3) << "the accent after B belongs to it";
    EXPECT_EQ(folded.originalEnd(2, 1), 4);
    EXPECT_EQ(folded.originalStart(2), 3);
    // Text outside the basic plane passes unchanged.
    folded.assign(QStringLiteral("a😀"));
    EXPECT_EQ(folded.text().toString(), QStringLiteral("a😀"));
    EXPECT_EQ(foldedNeedle(QStringLiteral(" ÉTÉ ")), QStringLiteral("ete"));
}

TEST(MessageSearchTest, ModelListsTheStoresMessagesAndMarksTheMatch)
{
    QTemporaryDir dir;
    ChatClient client{dir.path(), Identity::generate(true), kNoRelay};
    const QString ada = client.chat().addChat(QStringLiteral("Ada"), QString(64, u'a'));
    client.send(ada, QStringLiteral("Lunch <b>at</b> the Café?"));
    client.send(ada, QStringLiteral("see you"));
    ASSERT_EQ(client.messages(ada).size(), 2);

    MessageSearchModel model(client.chat());
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy counts(&model, &MessageSearchModel::countChanged);
    model.setSearchText(QStringLiteral("cafe"));
    ASSERT_EQ(model.rowCount(), 1);
    EXPECT_EQ(counts.size(), 1);
    const QModelIndex row = model.index(0);
    EXPECT_EQ(model.data(row, MessageSearchModel::ChatIdRole).toString(), ada);
    EXPECT_EQ(model.data(row, MessageSearchModel::ChatNameRole).toString(), QStringLiteral("Ada"));
    EXPECT_EQ(model.data(row, MessageSearchModel::MessageIdRole).toString(), client.messages(ada).first().id());
    // The text is escaped; only the mark is markup.
    EXPECT_EQ(model.data(row, MessageSearchModel::SnippetMarkedRole).toString(),
              QStringLiteral("Lunch &lt;b&gt;at&lt;/b&gt; the <b>Café</b>?"));
    EXPECT_FALSE(model.data(row, MessageSearchModel::TimeRole).toString().isEmpty());

    // A deleted chat's messages leave the results.
    client.chat().deleteChat(ada);
    EXPECT_EQ(model.rowCount(), 0);
    model.setSearchText(QString());
    EXPECT_EQ(model.rowCount(), 0);
}

} // namespace
