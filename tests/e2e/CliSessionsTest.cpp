// corvane-cli as a user drives it when it matters: a long run of sends whose
// receipts all arrive, messages longer than the relay takes, the recovery
// password kept off the command line, and help that is not an error.
#include "CliHarness.h"

#include <QFile>

#include <gtest/gtest.h>

namespace corvane::e2e {
namespace {

using e2eCliSessions = CliPairTest;

// Sends 120 messages, each from its own Alice run, while one Bob listener counts them. It then
// checks their arrival order and that every sent message reached "delivered" in Alice's stored
// history.
TEST_F(e2eCliSessions, EveryOneOfManySendsEndsDelivered)
{
    constexpr int kSends = 120;
    // The listener starts before any send and stops after exactly kSends messages or 240 seconds.
    // The value passed to finish below leaves room beyond that limit.
    auto listening = bob->start({"listen", "--count", QString::number(kSends), "--seconds", "240"});
    for (int i = 1; i <= kSends; ++i) {
        const CliRun sent = alice->run({"send", bobId, "message " + QString::number(i)});
        // ASSERT stops at the first failed send, so a later shortfall in the count comes from
        // transit, not from a refused send.
        ASSERT_EQ(sent.exitCode, 0) << ::testing::PrintToString(sent);
    }
    const CliRun heard = listening->finish(300000);
    ASSERT_EQ(heard.exitCode, 0) << ::testing::PrintToString(heard);
    // Bob prints one JSON line per received message, so exactly kSends lines means none was lost
    // or added.
    ASSERT_EQ(heard.jsonLines().size(), kSends);
    for (int i = 0; i < kSends; ++i) {
        EXPECT_EQ(heard.jsonLines()[i].value("text").toString(), "message " + QString::number(i + 1));
    }

    // Alice collects the receipts that came after her last send: all of them
    // wait at the relay by now (Bob's run ended once the relay took each
    // acknowledgement).
    ASSERT_TRUE(quietSuccess(alice->run({"sync"})));
    int delivered = 0;
    for (const QJsonObject &message : alice->messages(bobId)) {
        // Only an exact "delivered" status counts, so any message left in another state keeps the
        // total below 120.
        delivered += message.value("status").toString() == "delivered" ? 1 : 0;
    }
    EXPECT_EQ(delivered, kSends);
}

TEST_F(e2eCliSessions, AMessageLongerThanTheLimitIsRefusedBeforeSending)
{
    const CliRun refused = alice->run({"send", bobId, QString(40000, QChar(0x0416))});
    EXPECT_TRUE(failedWithOneLine(refused));
    EXPECT_TRUE(refused.err.contains("the most is 10000")) << ::testing::PrintToString(refused);
    // An empty history shows the refusal came before anything was stored.
    EXPECT_TRUE(alice->messages(bobId).isEmpty());

    // The listener starts after the refused send, so the one message it counts can only be the
    // 10000-character one.
    auto listening = bob->start({"listen", "--count", "1", "--seconds", "30"});
    const QString longestText(10000, QChar(0x0416));
    const CliRun longest = alice->run({"send", bobId, longestText, "--wait", "delivered"});
    EXPECT_TRUE(quietSuccess(longest));
    // With --wait delivered, the run's only output line is the status it waited for.
    EXPECT_EQ(longest.lines(), QStringList{"delivered"});
    const CliRun heard = listening->finish();
    ASSERT_EQ(heard.jsonLines().size(), 1) << ::testing::PrintToString(heard);
    // Comparing the whole text shows a message of exactly the limit arrives neither cut short nor
    // altered.
    EXPECT_EQ(heard.jsonLines()[0].value("text").toString(), longestText);
}

TEST_F(e2eCliSessions, TheRecoveryPasswordComesFromAFileNeverFromTheCommandLine)
{
    const CliRun phrase = alice->run({"phrase"});
    ASSERT_TRUE(quietSuccess(phrase));
    const QByteArray words = phrase.lines().value(0).toUtf8();

    // A password given as an argument exits with code 2, and its message points to
    // --password-file. The phrase words go with every recover run in this test.
    const CliRun onTheLine = alice->run({"recover", "--password", "hunter2"}, words);
    EXPECT_EQ(onTheLine.exitCode, 2) << ::testing::PrintToString(onTheLine);
    EXPECT_TRUE(onTheLine.err.contains("--password-file")) << ::testing::PrintToString(onTheLine);

    const QString withBreak = root.filePath("pw-with-break");
    const QString withoutBreak = root.filePath("pw");
    // Both files hold the same password, one ending in a line break and one not.
    const std::pair<QString, QByteArray> files[] = {{withBreak, "hunter2\n"}, {withoutBreak, "hunter2"}};
    for (const auto &[path, bytes] : files) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    // Fresh profiles are used, so neither recovery sees the other's state.
    const CliProfile carol = profile("carol");
    const CliRun first = carol.run({"recover", "--password-file", withBreak}, words);
    ASSERT_TRUE(quietSuccess(first));
    const CliProfile dave = profile("dave");
    const CliRun second = dave.run({"recover", "--password-file", withoutBreak}, words);
    ASSERT_TRUE(quietSuccess(second));
    EXPECT_EQ(first.lines(), second.lines()) << "the line break ending the file is not part of the password";
    // The phrase came from Alice, yet with a password it gives an identity other than aliceId.
    EXPECT_NE(first.lines(), QStringList{aliceId}) << "a password gives another identity";

    // A missing password file is a plain failure with one error line, tried on the already
    // recovered carol profile.
    const CliRun missing = carol.run({"recover", "--password-file", root.filePath("nope")}, words);
    EXPECT_TRUE(failedWithOneLine(missing));
}

// Each help or version request must pass quietSuccess and print, on standard output, a word tied
// to what was asked. For example, top-level help must mention "listen".
TEST_F(e2eCliSessions, HelpAndVersionAreAnswersNotErrors)
{
    const struct {
        QStringList args;
        const char *mentions;
    } cases[] = {
        {{"--help"}, "listen"},
        {{"send", "--help"}, "CHAT_ID"},
        {{"recover", "--help"}, "--password-file"},
        {{"--version"}, "corvane-cli "},
    };
    for (const auto &c : cases) {
        const CliRun run = alice->run(c.args);
        EXPECT_TRUE(quietSuccess(run)) << ::testing::PrintToString(run);
        // The check reads out only, so help written to the error stream fails here even with exit
        // code 0.
        EXPECT_TRUE(run.out.contains(c.mentions)) << ::testing::PrintToString(run);
    }
}

} // namespace
} // namespace corvane::e2e
