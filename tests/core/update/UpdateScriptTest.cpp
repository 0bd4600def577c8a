/*
 * Runs the generated POSIX shell update script against a throwaway installation and checks the
 * Windows batch script as text. The fixture lays out an old install and an unpacked release in a
 * temporary folder. runScript writes the script for the pid of a live `sleep` process, waits until
 * the log shows the script has started, then kills that process so the script can go on, and
 * returns the script's exit code. Each test then inspects the files, the log lines without their
 * timestamps, and the arguments the new program received. The batch test checks CRLF line ends,
 * some exact lines and the order of the logged steps.
 */
#include "TestSupport.h"

#include "stores/update/UpdateScript.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

namespace corvane {
namespace {

// Creates the parent folders first, so nested paths such as share/applications/... work. A failed
// open stops only this helper, because a fatal gtest assertion returns from the function it is in.
// The executable flag adds the owner execute bit.
void writeFile(const QString &path, const QByteArray &content, bool executable = false)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
    file.close();
    if (executable) {
        file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
    }
}

// A file that cannot be opened reads as an empty array, so a comparison against a missing file
// fails instead of aborting.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// An installation with an old program, and an unpacked release beside it.
class UpdateScriptTest : public ::testing::Test {
protected:
    // The new program prints each argument followed by '|' into `started`. For example,
    // `--profile` and `/tmp/it's mine` become "--profile|/tmp/it's mine|". shellQuote keeps the
    // temporary path intact inside the generated script.
    void SetUp() override
    {
        writeFile(appDir + QStringLiteral("/corvane"), "#!/bin/sh\necho old\n", true);
        writeFile(appDir + QStringLiteral("/libcorvane_crypto.so"), "old lib");
        writeFile(appDir + QStringLiteral("/share/applications/corvane.desktop"), "old entry");
        // The new program records the arguments it was started with.
        writeFile(extract + QStringLiteral("/corvane"),
                  "#!/bin/sh\nprintf '%s|' \"$@\" > " + shellQuote(started).toUtf8() + "\n", true);
        writeFile(extract + QStringLiteral("/libcorvane_crypto.so"), "new lib");
        writeFile(extract + QStringLiteral("/share/applications/corvane.desktop"), "new entry");
    }

    // Runs the script for a program that is still running until the script
    // has started waiting; gives its exit code.
    int runScript()
    {
        QProcess program;
        // The script waits on this process's pid; killing it below is what lets the update go on.
        program.start(QStringLiteral("sleep"), {QStringLiteral("60")});
        EXPECT_TRUE(program.waitForStarted());
        const QString script = dir.filePath(QStringLiteral("corvane_update.sh"));
        // One argument holds a space and an apostrophe, which shows that the script's quoting
        // passes it through unchanged.
        writeFile(script,
                  shellUpdateScript(paths, program.processId(), {QStringLiteral("--profile"), QStringLiteral("/tmp/it's mine")})
                      .toUtf8());
        QProcess shell;
        shell.start(QStringLiteral("/bin/sh"), {script});
        EXPECT_TRUE(shell.waitForStarted());
        // Polls for up to 20 s. The "Target:  " line is logged before the script reaches its wait,
        // so the check right after it sees the installation while the pid is still alive.
        EXPECT_TRUE(test::waitUntil([&] { return readFile(paths.log).contains("Target:  "); }, 20000));
        // Until the program has ended nothing of the installation is touched.
        EXPECT_EQ(readFile(appDir + QStringLiteral("/corvane")), "#!/bin/sh\necho old\n");
        // Killing and reaping the process ends the wait; the script then gets up to 60 s to copy,
        // clean up and launch.
        program.kill();
        program.waitForFinished();
        EXPECT_TRUE(shell.waitForFinished(60000));
        return shell.exitCode();
    }

    // Keeps only lines of the form "[stamp] text" and returns the text. For example, "[stamp]
    // Done" gives "Done". Lines without that prefix, such as output of the copy tool, are dropped.
    QStringList logLines() const
    {
        QStringList lines;
        for (const QByteArray &line : readFile(paths.log).split('\n')) {
            const qsizetype stamp = line.indexOf("] ");
            if (line.startsWith('[') && stamp > 0) {
                lines << QString::fromUtf8(line.mid(stamp + 2));
            }
        }
        return lines;
    }

    // Declared before the path members because members are initialised in declaration order, and
    // each of them calls dir.filePath.
    QTemporaryDir dir;
    QString appDir = dir.filePath(QStringLiteral("install"));
    QString workDir = dir.filePath(QStringLiteral("corvane_update"));
    QString extract = workDir + QStringLiteral("/new");
    QString started = dir.filePath(QStringLiteral("started"));
    // The log lies outside workDir, so it is still there to read after a successful run has
    // deleted workDir.
    UpdateScriptPaths paths{.log = dir.filePath(QStringLiteral("corvane_update.log")),
                            .program = appDir + QStringLiteral("/corvane"),
                            .extract = extract,
                            .appDir = appDir,
                            .workDir = workDir};
};

TEST_F(UpdateScriptTest, ReplacesTheInstallationAndStartsTheNewProgram)
{
    EXPECT_EQ(runScript(), 0);
    EXPECT_TRUE(readFile(appDir + QStringLiteral("/corvane")).contains("printf"));
    EXPECT_TRUE(QFileInfo(appDir + QStringLiteral("/corvane")).isExecutable());
    EXPECT_EQ(readFile(appDir + QStringLiteral("/libcorvane_crypto.so")), "new lib");
    EXPECT_EQ(readFile(appDir + QStringLiteral("/share/applications/corvane.desktop")), "new entry");
    // The renamed old program must be gone after success.
    EXPECT_FALSE(QFileInfo::exists(appDir + QStringLiteral("/corvane.old")));
    EXPECT_FALSE(QFileInfo::exists(workDir));
    // The new program is launched in the background, so the test polls for its output file and
    // then for its full contents.
    ASSERT_TRUE(test::waitUntil([&] { return QFileInfo::exists(started); }, 20000));
    EXPECT_TRUE(test::waitUntil([&] { return readFile(started) == "--profile|/tmp/it's mine|"; }, 5000));

    // The exact sequence of logged steps. These texts match the step messages whose order the
    // batch test checks.
    const QStringList expected = {QStringLiteral("Update started"),
                                  QStringLiteral("Extract: ") + extract,
                                  QStringLiteral("Target:  ") + appDir,
                                  QStringLiteral("Target exe before:"),
                                  QStringLiteral("Deleting old .old.exe..."),
                                  QStringLiteral("Keeping aside the files the release replaces..."),
                                  QStringLiteral("Renaming current exe..."),
                                  QStringLiteral("Copying files..."),
                                  QStringLiteral("robocopy exit: 0 (0-7 = ok)"),
                                  QStringLiteral("Target exe after:"),
                                  QStringLiteral("Deleting old exe..."),
                                  QStringLiteral("Cleanup update dir..."),
                                  QStringLiteral("Launching app..."),
                                  QStringLiteral("Done")};
    EXPECT_EQ(logLines(), expected);
}

TEST_F(UpdateScriptTest, AFailedCopyRestoresTheOldInstallation)
{
    // The release puts a folder where the installation has a file: the copy fails part-way.
    writeFile(appDir + QStringLiteral("/plugins"), "a file");
    // The release's plugins/ folder collides with the installed plain file "plugins". The copy
    // then fails, and the script must put every old file back, start nothing and exit 1.
    writeFile(extract + QStringLiteral("/plugins/one.so"), "x");
    EXPECT_EQ(runScript(), 1);
    EXPECT_EQ(readFile(appDir + QStringLiteral("/corvane")), "#!/bin/sh\necho old\n");
    EXPECT_EQ(readFile(appDir + QStringLiteral("/libcorvane_crypto.so")), "old lib");
    EXPECT_EQ(readFile(appDir + QStringLiteral("/share/applications/corvane.desktop")), "old entry");
    EXPECT_FALSE(QFileInfo::exists(appDir + QStringLiteral("/corvane.old")));
    EXPECT_FALSE(QFileInfo::exists(started));
    EXPECT_TRUE(logLines().contains(QStringLiteral("robocopy exit: 8 (0-7 = ok)")));
    EXPECT_EQ(logLines().last(), QStringLiteral("robocopy FAILED, restoring old exe"));
}

TEST_F(UpdateScriptTest, AReleaseWithoutTheProgramTouchesNothing)
{
    // Without the new program in the release, the script stops with exit 1 before renaming or
    // copying anything.
    QFile::remove(extract + QStringLiteral("/corvane"));
    EXPECT_EQ(runScript(), 1);
    EXPECT_EQ(readFile(appDir + QStringLiteral("/corvane")), "#!/bin/sh\necho old\n");
    EXPECT_EQ(readFile(appDir + QStringLiteral("/libcorvane_crypto.so")), "old lib");
    EXPECT_EQ(logLines().last(), QStringLiteral("FATAL: new exe not found in extract"));
}

TEST(UpdateBatchScriptTest, WindowsScriptCarriesTheStepsWithCrLfLineEnds)
{
    const UpdateScriptPaths paths{.log = QStringLiteral("C:\\Temp\\corvane_update.log"),
                                  .program = QStringLiteral("C:\\Program Files\\Corvane\\corvane.exe"),
                                  .extract = QStringLiteral("C:\\Temp/corvane_update/new"),
                                  .appDir = QStringLiteral("C:\\Program Files\\Corvane"),
                                  .workDir = QStringLiteral("C:\\Temp/corvane_update")};
    const QString script = batchUpdateScript(paths, 4242);
    // Matches any '\n' with a character other than '\r' before it, so any Unix line end inside the
    // script fails the test.
    EXPECT_FALSE(script.contains(QRegularExpression(QStringLiteral("[^\r]\n"))));
    const QStringList lines = script.split(QStringLiteral("\r\n"));
    EXPECT_EQ(lines.mid(0, 2), (QStringList{QStringLiteral("@echo off"), QStringLiteral("setlocal enabledelayedexpansion")}));
    // Each of these must appear as a whole line after splitting on CRLF, not just as a substring.
    for (const QString &line :
         {QStringLiteral("net session >nul 2>&1"),
          QStringLiteral("set \"EXE=C:\\Program Files\\Corvane\\corvane.exe\""),
          QStringLiteral("set \"EXTRACT=C:\\Temp/corvane_update/new\""),
          QStringLiteral("set \"OLDNAME=corvane.old.exe\""),
          QStringLiteral("timeout /t 3 /nobreak >nul"),
          QStringLiteral("tasklist /fi \"PID eq 4242\" /nh 2>nul | find \" 4242 \" >nul"),
          QStringLiteral("robocopy \"!EXTRACT!\" \"!APPDIR!\" /E /R:5 /W:2 /NP>>\"!LOG!\" 2>&1"),
          QStringLiteral("echo [!date! !time!] robocopy exit: !RC! (0-7 = ok)>>\"!LOG!\""),
          QStringLiteral("start \"\" \"!EXE!\"")}) {
        EXPECT_TRUE(lines.contains(line)) << line.toStdString();
    }
    // The steps in their order.
    qsizetype at = 0;
    for (const char *step : {"Update started", "FATAL: new exe not found in extract", "Target exe before:",
                             "Deleting old .old.exe...", "Renaming current exe...", "WARN: rename failed, trying direct copy",
                             "Copying files...", "robocopy FAILED, restoring old exe", "Target exe after:",
                             "FATAL: exe missing after copy, restoring", "Deleting old exe...", "Cleanup update dir...",
                             "Launching app...", "Done"}) {
        // Each step must be found strictly after the previous one. A missing step gives -1 and
        // fails; std::max then keeps `at` from dropping back, so the later steps are still checked
        // in order.
        const qsizetype found = script.indexOf(QString::fromUtf8(step), at);
        EXPECT_GT(found, at) << step;
        at = std::max(at, found);
    }
}

} // namespace
} // namespace corvane
