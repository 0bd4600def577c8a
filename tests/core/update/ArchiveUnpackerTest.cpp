/*
 * Exercises unpackArchive, which extracts a zip into a target folder and throws UnpackError when
 * it refuses an archive. Each test builds an archive with writeZip from ZipEntry values that give
 * a path, content, mode or symlink target, then unpacks it into work/new under a temporary
 * directory. The cases check contents, permission bits and inner symlinks. They also check that
 * any entry escaping the target, by its own path or through a link, fails the whole unpack and
 * leaves nothing at the target.
 */
#include "ZipWriter.h"

#include "stores/update/ArchiveUnpacker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace corvane {
namespace {

using test::ZipEntry;

class ArchiveUnpackerTest : public ::testing::Test {
protected:
    // Returns the UnpackError message, or an empty string when unpacking succeeded; any other
    // exception propagates to the test.
    QString unpack(const std::vector<ZipEntry> &entries)
    {
        writeZip(archive, entries);
        try {
            unpackArchive(archive, target);
        } catch (const UnpackError &e) {
            return QString::fromUtf8(e.what());
        }
        return QString();
    }

    QTemporaryDir dir;
    QString archive = dir.filePath(QStringLiteral("release.zip"));
    // The target's parent, work/, is also where the escape checks below look for a stray file.
    QString target = dir.filePath(QStringLiteral("work/new"));
};

TEST_F(ArchiveUnpackerTest, UnpacksFilesFoldersModesAndInnerLinks)
{
    // Mode 06755 carries set-user-id and set-group-id bits. The last link sits in share/, and its
    // target resolves as share, then applications, then back up, giving share/icon-real.svg, still
    // inside the target. It is accepted even though no such file exists.
    ASSERT_EQ(unpack({{.name = QStringLiteral("corvane"), .content = "#!/bin/sh\n", .mode = 06755},
                      {.name = QStringLiteral("share/")},
                      {.name = QStringLiteral("share/applications/corvane.desktop"), .content = "[Desktop Entry]\n"},
                      {.name = QStringLiteral("libcorvane_crypto.so.1"), .content = "ELF"},
                      {.name = QStringLiteral("libcorvane_crypto.so"),
                       .linkTarget = QStringLiteral("libcorvane_crypto.so.1")},
                      {.name = QStringLiteral("share/icon.svg"),
                       .linkTarget = QStringLiteral("../share/./applications/../icon-real.svg")}}),
              QString());
    QFile desktop(target + QStringLiteral("/share/applications/corvane.desktop"));
    ASSERT_TRUE(desktop.open(QIODevice::ReadOnly));
    EXPECT_EQ(desktop.readAll(), "[Desktop Entry]\n");
    const QFileInfo program(target + QStringLiteral("/corvane"));
    EXPECT_TRUE(program.isExecutable());
    // Set-id bits never survive unpacking.
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(program.filePath()).constData(), &status), 0);
    // Masking with 07777 compares only permission and special bits: 06755 must arrive as 0755.
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    EXPECT_TRUE(QFileInfo(target + QStringLiteral("/libcorvane_crypto.so")).isSymLink());
}

TEST_F(ArchiveUnpackerTest, RefusesEntriesThatLeaveTheTargetAndLeavesNothing)
{
    const QString outside = dir.filePath(QStringLiteral("work/escaped"));
    // Each bad entry follows a good one, so the test also shows the already-extracted good file is
    // not left behind.
    const std::vector<std::pair<const char *, ZipEntry>> cases = {
        {"parent component", {.name = QStringLiteral("../escaped"), .content = "x"}},
        {"inner parent component", {.name = QStringLiteral("share/../../escaped"), .content = "x"}},
        {"absolute path", {.name = outside, .content = "x"}},
        {"link to an absolute path", {.name = QStringLiteral("escaped"), .linkTarget = QStringLiteral("/etc/passwd")}},
        {"link climbing out", {.name = QStringLiteral("share/escaped"), .linkTarget = QStringLiteral("../../x")}},
    };
    for (const auto &[what, bad] : cases) {
        SCOPED_TRACE(what);
        // Clearing the target between cases keeps one case's leftovers from hiding another's.
        QDir(target).removeRecursively();
        const QString error = unpack({{.name = QStringLiteral("corvane"), .content = "new"}, bad});
        EXPECT_TRUE(error.startsWith(QStringLiteral("Unsafe archive entry"))) << error.toStdString();
        EXPECT_FALSE(QFileInfo::exists(target));
        // `outside` is work/escaped, where ../escaped from work/new would land.
        EXPECT_FALSE(QFileInfo::exists(outside));
    }
}

TEST_F(ArchiveUnpackerTest, RefusesWhatIsNotAnArchive)
{
    QFile file(archive);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a zip at all");
    file.close();
    // Plain text has no zip structure, so it is refused before anything is created.
    EXPECT_THROW(unpackArchive(archive, target), UnpackError);
    EXPECT_FALSE(QFileInfo::exists(target));
}

} // namespace
} // namespace corvane
