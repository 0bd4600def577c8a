// Two profiles talking through the relay, one corvane-cli process per step.
#include "CliHarness.h"

#include <gtest/gtest.h>

namespace corvane::e2e {
namespace {

QString text(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toString();
}

// `listen` is started before the sender runs; it stops after `count`
// messages, or gives up after 20 s when they never come.
QStringList listenFor(int count)
{
    return {"listen", "--count", QString::number(count), "--seconds", "20"};
}

QStringList sendAndWait(const QString &chatId, const QString &message, const QString &wait = "delivered")
{
    return {"send", chatId, message, "--wait", wait, "--timeout", "15"};
}

// The texts a listener printed, in order.
QStringList heardTexts(const CliRun &run)
{
    QStringList texts;
    for (const QJsonObject &message : run.jsonLines()) {
        texts << text(message, "text");
    }
    return texts;
}

QStringList historyTexts(const QList<QJsonObject> &history)
{
    QStringList texts;
    for (const QJsonObject &message : history) {
        texts << text(message, "text");
    }
    return texts;
}

// Suite names start with "e2e" so that `ctest -R e2e` picks these out.
using e2eCliConversation = CliPairTest;

TEST_F(e2eCliConversation, TextsRepliesAndReceiptsGoBothWays)
{
    const QString first = "He said \"hi\" — ünïcødé 😀🔐 'single' \\ back\\slash {\"json\": 1}";
    const QString reply = "Got it 👍 <b>not markup</b>";
    const QString third = "line one\nline two\ttabbed";

    // Bob is not connected: the relay takes the message, no receipt yet.
    const CliRun sent = alice->run({"send", bobId, first});
    EXPECT_TRUE(quietSuccess(sent));
    EXPECT_EQ(sent.lines(), QStringList{"sent"});

    const CliRun bobHeard = bob->run(listenFor(1));
    EXPECT_TRUE(quietSuccess(bobHeard));
    const QList<QJsonObject> received = bobHeard.jsonLines();
    ASSERT_EQ(received.size(), 1) << ::testing::PrintToString(bobHeard);
    EXPECT_EQ(text(received[0], "chat_id"), aliceId);
    EXPECT_EQ(text(received[0], "text"), first);
    EXPECT_TRUE(text(received[0], "sender").startsWith(aliceId)) << text(received[0], "sender").toStdString();
    EXPECT_FALSE(text(received[0], "id").isEmpty());
    EXPECT_GT(received[0].value("timestamp").toDouble(), 0);
    const QString firstId = text(received[0], "id");

    // Bob answers while Alice listens: his send sees the delivery receipt.
    auto aliceListening = alice->start(listenFor(1));
    const CliRun replied = bob->run(sendAndWait(aliceId, reply));
    EXPECT_TRUE(quietSuccess(replied));
    EXPECT_EQ(replied.lines(), QStringList{"delivered"});
    const CliRun aliceHeard = aliceListening->finish();
    EXPECT_TRUE(quietSuccess(aliceHeard));
    const QList<QJsonObject> answer = aliceHeard.jsonLines();
    ASSERT_EQ(answer.size(), 1) << ::testing::PrintToString(aliceHeard);
    EXPECT_EQ(text(answer[0], "chat_id"), bobId);
    EXPECT_EQ(text(answer[0], "text"), reply);
    EXPECT_TRUE(text(answer[0], "sender").startsWith(bobId));

    // Later messages keep going, across lines too.
    auto bobListening = bob->start(listenFor(1));
    const CliRun again = alice->run(sendAndWait(bobId, third));
    EXPECT_TRUE(quietSuccess(again));
    EXPECT_EQ(again.lines(), QStringList{"delivered"});
    const CliRun bobHeardAgain = bobListening->finish();
    EXPECT_TRUE(quietSuccess(bobHeardAgain));
    EXPECT_EQ(heardTexts(bobHeardAgain), QStringList{third});

    // Nothing above opened a chat, so every received message is unread.
    const QJsonObject bobsChat = bob->chat(aliceId);
    EXPECT_EQ(text(bobsChat, "name"), "Alice");
    EXPECT_EQ(text(bobsChat, "type"), "direct");
    EXPECT_EQ(bobsChat.value("unread").toInt(), 2);
    EXPECT_TRUE(bobsChat.value("last_message").isString());
    EXPECT_EQ(text(bobsChat, "trust"), "unverified");
    const QJsonObject alicesChat = alice->chat(bobId);
    EXPECT_EQ(text(alicesChat, "name"), "Bob");
    EXPECT_EQ(alicesChat.value("unread").toInt(), 1);
    EXPECT_EQ(alice->chats().size(), 1);

    // The same history on both sides, oldest first, under the same ids. The
    // receipt for the first message reached Alice at her next connection.
    const QList<QJsonObject> aliceHistory = alice->messages(bobId);
    const QList<QJsonObject> bobHistory = bob->messages(aliceId);
    ASSERT_EQ(historyTexts(aliceHistory), (QStringList{first, reply, third}));
    ASSERT_EQ(historyTexts(bobHistory), (QStringList{first, reply, third}));
    const bool aliceWrote[] = {true, false, true};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(aliceHistory[i].value("outgoing").toBool(), aliceWrote[i]);
        EXPECT_EQ(bobHistory[i].value("outgoing").toBool(), !aliceWrote[i]);
        EXPECT_EQ(text(aliceHistory[i], "id"), text(bobHistory[i], "id"));
        const QJsonObject &outgoing = aliceWrote[i] ? aliceHistory[i] : bobHistory[i];
        EXPECT_EQ(text(outgoing, "status"), "delivered");
        const QJsonObject &incoming = aliceWrote[i] ? bobHistory[i] : aliceHistory[i];
        EXPECT_FALSE(text(incoming, "status").isEmpty());
        if (i > 0) {
            EXPECT_GE(aliceHistory[i].value("timestamp").toDouble(), aliceHistory[i - 1].value("timestamp").toDouble());
        }
    }
    EXPECT_EQ(text(bobHistory[0], "id"), firstId);
    EXPECT_EQ(text(aliceHistory[1], "id"), text(answer[0], "id"));
}

TEST_F(e2eCliConversation, MessagesWaitAtTheRelayAndAreHandedOutOnce)
{
    const QStringList texts{"first while you were away", "second while you were away"};
    for (const QString &message : texts) {
        const CliRun sent = alice->run({"send", bobId, message});
        EXPECT_TRUE(quietSuccess(sent));
        EXPECT_EQ(sent.lines(), QStringList{"sent"});
    }

    const CliRun heard = bob->run(listenFor(2));
    EXPECT_TRUE(quietSuccess(heard));
    EXPECT_EQ(heardTexts(heard), texts);

    // Acknowledged, so nothing waits at the relay for Bob any more.
    const CliRun heardAgain = bob->run({"sync"});
    EXPECT_TRUE(quietSuccess(heardAgain));
    EXPECT_EQ(heardAgain.out, QString());
    EXPECT_EQ(historyTexts(bob->messages(aliceId)), texts);

    // The receipts waited at the relay for Alice as well.
    EXPECT_TRUE(quietSuccess(alice->run({"sync"})));
    const QList<QJsonObject> sentByAlice = alice->messages(bobId);
    ASSERT_EQ(sentByAlice.size(), texts.size());
    for (const QJsonObject &message : sentByAlice) {
        EXPECT_EQ(text(message, "status"), "delivered") << text(message, "text").toStdString();
    }
}

TEST_F(e2eCliConversation, RelayRestartLosesNeitherStoredMessagesNorTheConversation)
{
    // A first exchange, so both sides hold a session.
    EXPECT_TRUE(quietSuccess(alice->run({"send", bobId, "before the restart"})));
    EXPECT_EQ(heardTexts(bob->run(listenFor(1))), QStringList{"before the restart"});

    // This one is still at the relay when it goes down.
    EXPECT_TRUE(quietSuccess(alice->run({"send", bobId, "waiting through the restart"})));
    const quint16 port = relay.port();
    relay.kill();
    ASSERT_TRUE(relay.start(port)) << relay.lastError().toStdString();
    ASSERT_EQ(relay.port(), port);

    const CliRun heard = bob->run(listenFor(1));
    EXPECT_TRUE(quietSuccess(heard));
    EXPECT_EQ(heardTexts(heard), QStringList{"waiting through the restart"});

    auto aliceListening = alice->start(listenFor(1));
    const CliRun replied = bob->run(sendAndWait(aliceId, "after the restart"));
    EXPECT_TRUE(quietSuccess(replied));
    EXPECT_EQ(replied.lines(), QStringList{"delivered"});
    EXPECT_EQ(heardTexts(aliceListening->finish()), QStringList{"after the restart"});

    EXPECT_EQ(historyTexts(alice->messages(bobId)),
              (QStringList{"before the restart", "waiting through the restart", "after the restart"}));
}

// --wait without the receipt in time: the status so far on stdout, exit 1 and
// one line on stderr.
struct MissingReceipt {
    const char *name;
    const char *wait;
    bool peerListens;
};

void PrintTo(const MissingReceipt &receipt, std::ostream *os)
{
    *os << receipt.name;
}

std::string caseName(const ::testing::TestParamInfo<MissingReceipt> &param)
{
    return param.param.name;
}

class e2eCliMissingReceipt : public CliPairTest, public ::testing::WithParamInterface<MissingReceipt> {};

TEST_P(e2eCliMissingReceipt, TimesOutWithStatusOne)
{
    const MissingReceipt &c = GetParam();
    std::unique_ptr<CliProfile::Running> bobListening;
    if (c.peerListens) {
        bobListening = bob->start(listenFor(1));
    }
    const CliRun sent = alice->run({"send", bobId, "are you there?", "--wait", c.wait, "--timeout", "2"});
    EXPECT_TRUE(failedWithOneLine(sent));
    ASSERT_EQ(sent.lines().size(), 1) << ::testing::PrintToString(sent);
    EXPECT_TRUE(sent.lines()[0] == "sent" || sent.lines()[0] == "delivered") << ::testing::PrintToString(sent);
    if (bobListening) {
        // The message itself went through.
        EXPECT_EQ(heardTexts(bobListening->finish()), QStringList{"are you there?"});
    }
}

INSTANTIATE_TEST_SUITE_P(Cli, e2eCliMissingReceipt,
                         ::testing::Values(MissingReceipt{"ReadWhileThePeerOnlyListens", "read", true},
                                           MissingReceipt{"DeliveredWhileThePeerIsAway", "delivered", false}),
                         caseName);

TEST_F(e2eCliConversation, VerboseLogsNeverCarryTheMessageText)
{
    const QString secret = "meet me by the old mill at seven 🕖";
    auto bobListening = bob->start(QStringList{"--verbose"} + listenFor(1));
    const CliRun sent = alice->run(QStringList{"--verbose"} + sendAndWait(bobId, secret));
    const CliRun heard = bobListening->finish();
    const CliRun history = alice->run({"--verbose", "messages", bobId});

    for (const CliRun *run : {&sent, &heard, &history}) {
        EXPECT_EQ(run->exitCode, 0) << ::testing::PrintToString(*run);
        EXPECT_FALSE(run->err.isEmpty()) << "no log lines with --verbose" << ::testing::PrintToString(*run);
        EXPECT_FALSE(run->err.contains("old mill")) << ::testing::PrintToString(*run);
    }
    // The logs stay off stdout.
    EXPECT_EQ(sent.lines(), QStringList{"delivered"});
    EXPECT_EQ(heardTexts(heard), QStringList{secret});
    EXPECT_EQ(historyTexts(history.jsonLines()), QStringList{secret});
}

} // namespace
} // namespace corvane::e2e
