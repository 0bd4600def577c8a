// What corvane-cli says when the chat history on disk is damaged: a warning on
// stderr naming where the damaged file was kept, never a silent empty list.
#include "CliHarness.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace corvane::e2e {
namespace {

TEST_F(CliTest, ADamagedHistoryIsReportedWithWhereItWasKept)
{
    const CliProfile ann = profile(QStringLiteral("ann"));
    ann.registerAs(QStringLiteral("Ann"));
    ann.add(QStringLiteral("Bob"), QString("ab").repeated(32));
    const CliRun before = ann.run({QStringLiteral("chats")});
    ASSERT_TRUE(quietSuccess(before));
    ASSERT_EQ(before.lines().size(), 1);

    const QString history = ann.dir() + QStringLiteral("/data/history.sqlite");
    ASSERT_TRUE(QFile::exists(history));
    QFile::remove(history + QStringLiteral("-wal"));
    QFile::remove(history + QStringLiteral("-shm"));
    QFile file(history);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray(4096, 'x'));
    file.close();

    const CliRun after = ann.run({QStringLiteral("chats")});
    EXPECT_EQ(after.exitCode, 0) << ::testing::PrintToString(after);
    EXPECT_TRUE(after.lines().isEmpty());
    ASSERT_EQ(after.errorLines().size(), 1) << ::testing::PrintToString(after);
    static const QRegularExpression kept(QStringLiteral("warning: .*kept at \"([^\"]+)\""));
    const auto match = kept.match(after.errorLines().front());
    ASSERT_TRUE(match.hasMatch()) << ::testing::PrintToString(after);
    EXPECT_TRUE(match.captured(1).contains(QStringLiteral(".damaged-")));
    EXPECT_EQ(QFile(match.captured(1)).size(), 4096) << "the damaged file is kept as it was";

    // Said once: the next run starts from the new, sound history.
    EXPECT_TRUE(quietSuccess(ann.run({QStringLiteral("chats")})));
}

} // namespace
} // namespace corvane::e2e
