// A profile that cannot be written: every command that would change it says
// so and exits 1, nothing goes out that is not stored first, and once the
// profile can be written again the conversation goes on in both directions
// with nothing lost.
#include "CliHarness.h"

#include <algorithm>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>

#include <unistd.h>

namespace corvane::e2e {
namespace {

constexpr unsigned kOtherUser = 65534; // nobody: file permissions apply to it

bool runTool(const QString &program, const QStringList &args)
{
    return QProcess::execute(program, args) == 0;
}

class e2eCliWriteFailures : public CliTest {
protected:
    // Registers both, each with the other's invite, and checks that a
    // message goes each way.
    void pair(const CliProfile &alice, const CliProfile &bob)
    {
        aliceId = alice.registerAs(QStringLiteral("Alice"));
        bobId = bob.registerAs(QStringLiteral("Bob"));
        alice.add(QStringLiteral("Bob"), bob.invite());
        bob.add(QStringLiteral("Alice"), alice.invite());
        expectDelivered(alice, bob, bobId, QStringLiteral("before"));
        expectDelivered(bob, alice, aliceId, QStringLiteral("reply before"));
    }

    // `from` sends `text`; `to` hears it in the clear.
    static void expectDelivered(const CliProfile &from, const CliProfile &to, const QString &chatId,
                                const QString &text)
    {
        auto listening = to.start({"listen", "--count", "1", "--seconds", "60"});
        const CliRun sent = from.run({"send", chatId, text, "--wait", "delivered"});
        EXPECT_TRUE(quietSuccess(sent));
        const CliRun heard = listening->finish();
        ASSERT_EQ(heard.exitCode, 0) << ::testing::PrintToString(heard);
        ASSERT_EQ(heard.jsonLines().size(), 1) << ::testing::PrintToString(heard);
        EXPECT_EQ(heard.jsonLines()[0].value("text").toString(), text);
    }

    // Every command that changes the profile fails with one clear line.
    // `reasons`: the system's words for the failure, any one of which names it
    // (a read-only folder is refused by the file system or by SQLite, as the
    // command meets it first).
    // `withListen`: whether a listen has something to write (a listen that
    // receives nothing and has nothing to keep up stores nothing, and may end well).
    void expectEveryChangeRefused(const CliProfile &alice, const QStringList &reasons, bool withListen = true)
    {
        const QString expected = QStringLiteral("cannot write to the profile at ") + alice.dir() + ": ";
        QList<QStringList> commands{{"send", bobId, "lost"},
                                    {"add", "Carol", QString(64, QLatin1Char('c'))},
                                    {"verify", bobId}};
        if (withListen) {
            commands.append({"listen", "--seconds", "1"});
        }
        for (const QStringList &command : commands) {
            const CliRun run = alice.run(command);
            EXPECT_TRUE(failedWithOneLine(run)) << command.join(' ').toStdString();
            const bool named = std::any_of(reasons.begin(), reasons.end(),
                                           [&](const QString &reason) { return run.err.contains(reason); });
            EXPECT_TRUE(run.err.contains(expected) && named) << ::testing::PrintToString(run);
        }
    }

    static void expectNothingLost(const CliProfile &alice, const QString &bobId)
    {
        QStringList texts;
        for (const QJsonObject &message : alice.messages(bobId)) {
            texts << message.value("text").toString();
        }
        EXPECT_EQ(texts, (QStringList{"before", "reply before", "after", "reply after"}));
    }

    QString aliceId;
    QString bobId;
};

TEST_F(e2eCliWriteFailures, ARegistrationWithTheClockOffSaysSoAndByHowMuch)
{
    if (QStandardPaths::findExecutable(QStringLiteral("faketime")).isEmpty()) {
        GTEST_SKIP() << "needs faketime (scripts/bootstrap installs it)";
    }
    const CliProfile dave = profile(QStringLiteral("dave"));
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/corvane-e2e-bus"));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral("faketime"), {QStringLiteral("-f"), QStringLiteral("+20m"),
                                               QStringLiteral(CORVANE_CLI_BINARY), QStringLiteral("--profile"),
                                               dave.dir(), QStringLiteral("--relay"),
                                               QStringLiteral("127.0.0.1:%1").arg(relay.port()),
                                               QStringLiteral("register"), QStringLiteral("Dave")});
    ASSERT_TRUE(process.waitForFinished(60000));
    const QString err = QString::fromUtf8(process.readAllStandardError());
    EXPECT_EQ(process.exitCode(), 1) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("clock is 20 minutes ahead"))) << err.toStdString();
}

TEST_F(e2eCliWriteFailures, ANewProfileIsForItsUserAlone)
{
    const CliProfile carol = profile(QStringLiteral("carol"));
    carol.registerAs(QStringLiteral("Carol"));
    const auto ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    for (const QString &folder : {carol.dir(), carol.dir() + "/documents", carol.dir() + "/data"}) {
        const QFileInfo info(folder);
        ASSERT_TRUE(info.isDir()) << folder.toStdString();
        EXPECT_EQ(info.permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser), ownerOnly)
            << folder.toStdString() << " is open to others";
    }
}

TEST_F(e2eCliWriteFailures, AReadOnlyProfileRefusesEveryChangeAndItsSessionSurvives)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "runs the writer as another user, which takes root";
    }
    // The other user reaches its profile, and owns it.
    QFile::setPermissions(root.path(), QFile::permissions(root.path()) | QFile::ExeOther | QFile::ReadOther);
    const QString dir = QDir(root.path()).filePath(QStringLiteral("alice"));
    ASSERT_TRUE(QDir().mkpath(dir));
    ASSERT_EQ(::chown(dir.toLocal8Bit().constData(), kOtherUser, kOtherUser), 0);
    const CliProfile alice = CliProfile(dir, relay).asUser(kOtherUser);
    const CliProfile bob = profile(QStringLiteral("bob"));
    pair(alice, bob);
    if (HasFatalFailure()) {
        return;
    }

    ASSERT_TRUE(runTool(QStringLiteral("chmod"), {"-R", "a-w", dir}));
    // Nothing waits for alice here and her pre-keys are known to be in order, so a
    // listen has nothing to write.
    expectEveryChangeRefused(alice, {QStringLiteral("Permission denied"), QStringLiteral("readonly database")},
                             /*withListen=*/false);
    ASSERT_TRUE(runTool(QStringLiteral("chmod"), {"-R", "u+w", dir}));

    expectDelivered(alice, bob, bobId, QStringLiteral("after"));
    expectDelivered(bob, alice, aliceId, QStringLiteral("reply after"));
    expectNothingLost(alice, bobId);
}

TEST_F(e2eCliWriteFailures, AFullVolumeRefusesEveryChangeAndItsSessionSurvives)
{
    QTemporaryDir mountPoint;
    if (::geteuid() != 0 ||
        !runTool(QStringLiteral("mount"), {"-t", "tmpfs", "-o", "size=16m", "tmpfs", mountPoint.path()})) {
        GTEST_SKIP() << "needs a small volume of its own, which takes root";
    }
    auto unmount = qScopeGuard([&] { runTool(QStringLiteral("umount"), {"-l", mountPoint.path()}); });
    const CliProfile alice(QDir(mountPoint.path()).filePath(QStringLiteral("alice")), relay);
    const CliProfile bob = profile(QStringLiteral("bob"));
    pair(alice, bob);
    if (HasFatalFailure()) {
        return;
    }

    const QString filler = QDir(mountPoint.path()).filePath(QStringLiteral("filler"));
    auto fill = [&] { runTool(QStringLiteral("dd"), {"if=/dev/zero", "of=" + filler, "bs=4k", "status=none"}); };
    fill();
    expectEveryChangeRefused(alice, {QStringLiteral("No space left on device"), QStringLiteral("disk is full")});
    ASSERT_TRUE(QFile::remove(filler));

    // Full while Alice listens: Bob's messages arrive, and the first that
    // cannot be stored is neither reported nor acknowledged. (The last page
    // of the history's pending saves may still take a small save or two:
    // those are stored, so they are reported.)
    auto listening = alice.start({"listen", "--seconds", "20"});
    const QString shm = alice.dir() + QStringLiteral("/data/history.sqlite-shm");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!QFile::exists(shm) && std::chrono::steady_clock::now() < deadline) {
        QThread::msleep(20);
    }
    ASSERT_TRUE(QFile::exists(shm)) << "Alice's history was never opened";
    fill();
    QStringList repliesWhileFull;
    for (int i = 0; i < 6 && !listening->hasEnded(); ++i) {
        repliesWhileFull << QStringLiteral("reply after %1").arg(i);
        EXPECT_TRUE(quietSuccess(bob.run({"send", aliceId, repliesWhileFull.back()})));
    }
    const CliRun full = listening->finish();
    EXPECT_TRUE(failedWithOneLine(full)) << ::testing::PrintToString(full);
    EXPECT_TRUE(full.err.contains(QStringLiteral("cannot write to the profile at ") + alice.dir() + ": "))
        << ::testing::PrintToString(full);
    QStringList reported;
    for (const QJsonObject &message : full.jsonLines()) {
        reported << message.value("text").toString();
    }
    ASSERT_LT(reported.size(), repliesWhileFull.size()) << ::testing::PrintToString(full);
    EXPECT_EQ(reported, repliesWhileFull.mid(0, reported.size()));
    ASSERT_TRUE(QFile::remove(filler));

    // Room again: the rest come again, the first of them opened with the
    // session as it was stored; the conversation goes on both ways.
    const QStringList rest = repliesWhileFull.mid(reported.size());
    const CliRun heard =
        alice.run({"listen", "--count", QString::number(rest.size()), "--seconds", "60"});
    ASSERT_EQ(heard.exitCode, 0) << ::testing::PrintToString(heard);
    QStringList heardTexts;
    for (const QJsonObject &message : heard.jsonLines()) {
        heardTexts << message.value("text").toString();
    }
    EXPECT_EQ(heardTexts, rest);
    expectDelivered(alice, bob, bobId, QStringLiteral("after"));
    QStringList texts;
    for (const QJsonObject &message : alice.messages(bobId)) {
        texts << message.value("text").toString();
    }
    EXPECT_EQ(texts, QStringList({"before", "reply before"}) + repliesWhileFull + QStringList{"after"});
}

} // namespace
} // namespace corvane::e2e
