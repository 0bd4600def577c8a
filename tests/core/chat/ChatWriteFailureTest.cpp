// A profile on a volume that fills up: a message goes out only once it and
// the session state that sealed it are stored, a received one is acknowledged
// only once it and the session state that opened it are, and once there is
// room again the conversation goes on both ways with nothing lost.

#include "ChatTestSupport.h"
#include "network/RelayProcess.h"

#include <QDir>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace corvane;
using namespace corvane::testing;

namespace {

bool runTool(const QString &program, const QStringList &args)
{
    return QProcess::execute(program, args) == 0;
}

TEST(ChatWriteFailureTest, NothingLeavesOrIsAcknowledgedBeforeItIsStored)
{
    QTemporaryDir volume;
    if (::geteuid() != 0 ||
        !runTool(QStringLiteral("mount"), {"-t", "tmpfs", "-o", "size=16m", "tmpfs", volume.path()})) {
        GTEST_SKIP() << "needs a small volume of its own, which takes root";
    }
    auto unmount = qScopeGuard([&] { runTool(QStringLiteral("umount"), {"-l", volume.path()}); });
    ASSERT_TRUE(test::RelayProcess::available());
    test::RelayProcess relay;
    ASSERT_TRUE(relay.start()) << relay.lastError().toStdString();
    QTemporaryDir bobDir;
    ChatClient alice(QDir(volume.path()).filePath(QStringLiteral("alice")), Identity::generate(), relay.address());
    ChatClient bob(bobDir.path(), Identity::generate(), relay.address());
    alice.online();
    bob.online();
    const QString toBob = alice.chat().addChat(QStringLiteral("Bob"), bob.identity.x25519Public);
    const QString fromAlice = alice.identity.userId;
    ASSERT_TRUE(alice.send(toBob, QStringLiteral("one")));
    ASSERT_TRUE(waitUntil([&] { return bob.received(fromAlice) == QStringList{"one"}; }));
    ASSERT_TRUE(bob.send(fromAlice, QStringLiteral("two")));
    ASSERT_TRUE(waitUntil([&] { return alice.received(toBob) == QStringList{"two"}; }));
    QCoro::waitFor(alice.chat().settle());

    const QString filler = QDir(volume.path()).filePath(QStringLiteral("filler"));
    runTool(QStringLiteral("dd"), {"if=/dev/zero", "of=" + filler, "bs=4k", "status=none"});

    // Not stored, so not sent: the session stays where the disk has it. (The
    // last page of the history's pending saves may still take a small save
    // or two: those are stored, so they go out.)
    QStringList storedWhileFull;
    SendResult lost;
    for (int i = 0; i < 20; ++i) {
        const QString text = QStringLiteral("while full %1").arg(i);
        lost = alice.sendWithResult(toBob, text);
        if (lost.path == SendPath::none) {
            break;
        }
        storedWhileFull << text;
    }
    EXPECT_EQ(lost.path, SendPath::none);
    ASSERT_TRUE(lost.id);
    EXPECT_EQ(alice.statusOf(toBob, *lost.id), MessageStatus::failed);
    ASSERT_TRUE(alice.chat().writeFailure());
    EXPECT_TRUE(alice.chat().writeFailure()->contains(QStringLiteral("full"))) << alice.chat().writeFailure()->toStdString();

    // Received and read, but not stored: not acknowledged, so the relay
    // keeps it.
    ASSERT_TRUE(bob.send(fromAlice, QStringLiteral("three")));
    ASSERT_TRUE(waitUntil([&] { return alice.received(toBob).size() == 2; }));
    QCoro::waitFor(alice.chat().settle());
    EXPECT_EQ(alice.chat().pendingAcknowledgements(), 0);

    // Room again, and a restart: what was stored is all there is, and it is
    // in step with the contact.
    ASSERT_TRUE(QFile::remove(filler));
    alice.restart();
    alice.online();
    ASSERT_TRUE(waitUntil([&] { return alice.received(toBob) == (QStringList{"two", "three"}); }, 30000))
        << alice.received(toBob).join(QLatin1Char('|')).toStdString();
    EXPECT_FALSE(alice.chat().writeFailure());
    ASSERT_TRUE(alice.send(toBob, QStringLiteral("four")));
    ASSERT_TRUE(waitUntil([&] { return bob.received(fromAlice).size() == storedWhileFull.size() + 2; }, 30000));
    EXPECT_EQ(bob.received(fromAlice), QStringList{"one"} + storedWhileFull + QStringList{"four"});
}

} // namespace
