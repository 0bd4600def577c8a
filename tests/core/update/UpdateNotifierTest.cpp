// The update store against the real relay serving releases signed in the test.
#include "RelayProcess.h"
#include "TestSupport.h"
#include "ZipWriter.h"

#include "ReleaseTool.h"
#include "stores/update/UpdateNotifier.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace corvane {
namespace {

using test::ZipEntry;

// QFile::encodeName gives the local 8-bit file-name bytes, so std::filesystem sees the same path
// QFile would.
std::filesystem::path fsPath(const QString &path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

// An ASSERT in a void helper returns only from this helper; the calling test goes on running.
void writeBytes(const QString &path, const QByteArray &content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// Gives empty bytes when the file cannot be opened.
QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Starts a relay process serving a releases folder whose archives are signed during the test. The
// UpdateNotifier it builds gets quit and detached-start hooks that record their calls instead of
// acting, and every changed signal is logged into statuses and progress.
class UpdateNotifierTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A build without a relay binary skips these tests rather than failing them.
        if (!test::RelayProcess::available()) {
            GTEST_SKIP() << "no relay binary in this build";
        }
        QDir().mkpath(releases);
        QDir().mkpath(dir.filePath(QStringLiteral("install")));
        // The installed program starts as a script that prints "old". It lives under install/,
        // which one test later makes read-only.
        writeBytes(program, "#!/bin/sh\necho old\n");
        // generateKeys writes the key pair to keyFile and returns the public key as hex text.
        // makeNotifier later turns that text into bytes for releaseKey.
        publicKey = QByteArray::fromStdString(release::generateKeys(fsPath(keyFile)));
        // The relay has to know the releases folder before it starts.
        relay.extraArgs = {QStringLiteral("--releases-dir"), releases};
        ASSERT_TRUE(relay.start()) << relay.lastError().toStdString();
    }

    // Signs an archive of these entries as `version` into the releases directory.
    void publish(const QString &version, const std::vector<ZipEntry> &entries, const QString &key = QString())
    {
        // The unsigned input archive stays outside the releases folder; signRelease writes the
        // signed corvane-<version> files into it.
        const QString archive = dir.filePath(QStringLiteral("input-") + version + QStringLiteral(".zip"));
        test::writeZip(archive, entries);
        // An empty key means the fixture's own key. "Faster sync" is the changelog the offer test
        // checks.
        release::signRelease(fsPath(key.isEmpty() ? keyFile : key), version.toStdString(), "Faster sync",
                             fsPath(archive), fsPath(releases));
    }
    void publish(const QString &version) { publish(version, releaseFiles(version)); }

    static std::vector<ZipEntry> releaseFiles(const QString &version)
    {
        // The program's content names its version, so the unpacked file shows which release
        // arrived.
        return {{.name = QStringLiteral("corvane"), .content = "#!/bin/sh\necho " + version.toUtf8() + "\n", .mode = 0755},
                {.name = QStringLiteral("libcorvane_crypto.so"), .content = "lib " + version.toUtf8()},
                {.name = QStringLiteral("share/applications/corvane.desktop"), .content = "[Desktop Entry]\n"}};
    }

    std::unique_ptr<UpdateNotifier> makeNotifier(std::optional<QByteArray> key)
    {
        // The version compared against is fixed at 1.5.0. tempDir, programPath and
        // restartArguments all point into this test's own folders.
        UpdateSetup setup{.relay = relay.address(),
                          .currentVersion = QStringLiteral("1.5.0"),
                          .tempDir = dir.filePath(QStringLiteral("temp")),
                          .programPath = program,
                          .restartArguments = {QStringLiteral("--profile"), QStringLiteral("/tmp/p")},
                          .quit = [this] { ++quits; },
                          .startDetached =
                              [this](const QString &command, const QStringList &arguments) {
                                  // Records the command and its arguments; returning true reports
                                  // the start as successful.
                                  started = QStringList{command} + arguments;
                                  return true;
                              }};
        // nullopt leaves releaseKey unset, which is how the tests model a build without a release
        // key.
        if (key) {
            setup.releaseKey = protocol::hexToBytes(key->toStdString());
        }
        auto notifier = std::make_unique<UpdateNotifier>(network, setup);
        // Each changed signal appends the status name and the download progress, giving the
        // sequences the tests compare.
        QObject::connect(notifier.get(), &UpdateNotifier::changed, [this, raw = notifier.get()] {
            statuses << updateStatusName(raw->state().status);
            progress << raw->state().downloadProgress;
        });
        return notifier;
    }
    std::unique_ptr<UpdateNotifier> makeNotifier() { return makeNotifier(publicKey); }

    QString releaseFile(const QString &version, const char *suffix) const
    {
        // For example, version 2.0.0 with ".zip" gives releases/corvane-2.0.0.zip.
        return releases + QStringLiteral("/corvane-") + version + QLatin1String(suffix);
    }

    // Nothing of a refused release was unpacked and no script is waiting.
    static void expectNothingPrepared(const UpdateNotifier &notifier)
    {
        EXPECT_EQ(notifier.state().status, UpdateStatus::error);
        EXPECT_FALSE(QFileInfo::exists(notifier.extractDir()));
        EXPECT_FALSE(QFileInfo::exists(notifier.scriptPath()));
    }

    QTemporaryDir dir;
    QString releases = dir.filePath(QStringLiteral("releases"));
    QString keyFile = dir.filePath(QStringLiteral("release.key"));
    QString program = dir.filePath(QStringLiteral("install/corvane"));
    QByteArray publicKey;
    test::RelayProcess relay;
    QNetworkAccessManager network;
    QStringList statuses;
    QList<double> progress;
    QStringList started;
    int quits = 0;
};

TEST_F(UpdateNotifierTest, APublishedReleaseGoesFromOfferToReadyAndApplies)
{
    auto notifier = makeNotifier();
    // The capture is made before the first check, so the offer's log line is recorded.
    test::LogCapture logs(QStringLiteral("UpdateNotifier"));
    QCoro::waitFor(notifier->checkForUpdates());
    EXPECT_EQ(notifier->state().status, UpdateStatus::idle); // nothing published yet

    publish(QStringLiteral("1.0.0"));
    // With 1.0.0 and 2.0.0 both published, the offer must be the highest version, 2.0.0.
    publish(QStringLiteral("2.0.0"));
    QCoro::waitFor(notifier->checkForUpdates());
    const UpdateState offer = notifier->state();
    EXPECT_EQ(offer.status, UpdateStatus::available);
    EXPECT_EQ(offer.latestVersion, QStringLiteral("2.0.0"));
    EXPECT_EQ(offer.changelog, QStringLiteral("Faster sync"));
    // The offered size equals the size of the signed archive on disk.
    EXPECT_EQ(offer.fileSize, QFileInfo(releaseFile(QStringLiteral("2.0.0"), ".zip")).size());
    EXPECT_TRUE(logs.contains(QStringLiteral("Update available: 1.5.0 -> 2.0.0")));

    // Cleared so that statuses.first() is the first status of the download itself.
    statuses.clear();
    QCoro::waitFor(notifier->downloadAndPrepareUpdate());
    // On failure the error message is printed to explain why the status is not ready.
    ASSERT_EQ(notifier->state().status, UpdateStatus::ready) << notifier->state().errorMessage->toStdString();
    EXPECT_EQ(statuses.first(), QStringLiteral("downloading"));
    EXPECT_TRUE(statuses.contains(QStringLiteral("extracting")));
    // Progress ends at exactly 1.0 once the whole archive has arrived.
    EXPECT_DOUBLE_EQ(progress.last(), 1.0);
    EXPECT_EQ(notifier->state().latestVersion, QStringLiteral("2.0.0"));
    EXPECT_EQ(readBytes(notifier->extractDir() + QStringLiteral("/corvane")), "#!/bin/sh\necho 2.0.0\n");
    EXPECT_EQ(readBytes(notifier->extractDir() + QStringLiteral("/share/applications/corvane.desktop")),
              "[Desktop Entry]\n");
    const QByteArray script = readBytes(notifier->scriptPath());
    EXPECT_TRUE(script.startsWith("#!/bin/sh\n"));
    // The script names the installed program by its absolute path in single quotes.
    EXPECT_TRUE(script.contains("EXE='" + QFileInfo(program).absoluteFilePath().toUtf8() + "'"));
    EXPECT_TRUE(QFileInfo(notifier->scriptPath()).isExecutable());

    notifier->applyUpdate();
    // applyUpdate passes the script to /bin/sh through the start hook and calls quit exactly once.
    EXPECT_EQ(started, (QStringList{QStringLiteral("/bin/sh"), notifier->scriptPath()}));
    EXPECT_EQ(quits, 1);
}

TEST_F(UpdateNotifierTest, NoNewerSignedReleaseLeavesTheStoreIdle)
{
    // A published version equal to the current 1.5.0 gives no offer, so a check goes only from
    // checking to idle.
    publish(QStringLiteral("1.5.0"));
    auto notifier = makeNotifier();
    QCoro::waitFor(notifier->checkForUpdates());
    EXPECT_EQ(statuses, (QStringList{QStringLiteral("checking"), QStringLiteral("idle")}));

    publish(QStringLiteral("1.5.0.1")); // the fourth component is never compared
    QCoro::waitFor(notifier->checkForUpdates());
    EXPECT_EQ(notifier->state().status, UpdateStatus::idle);
    // Without an offer there is nothing to download.
    QCoro::waitFor(notifier->downloadAndPrepareUpdate());
    expectNothingPrepared(*notifier);
}

TEST_F(UpdateNotifierTest, ForgedOrDamagedReleasesAreRefusedBeforeAnythingIsUnpacked)
{
    // A second key pair whose signatures the notifier must refuse.
    const QString otherKey = dir.filePath(QStringLiteral("other.key"));
    release::generateKeys(fsPath(otherKey));
    struct Case {
        const char *what;
        // Prepares the releases directory; may change it again after the check.
        std::function<void()> before;
        std::function<void()> afterCheck;
        const char *error; // start of the message
    };
    // Some cases are refused at the check. Others pass it and change the served files afterwards,
    // so the download's own checks must catch them.
    const std::vector<Case> cases = {
        {"archive altered after signing, same size",
         [&] { publish(QStringLiteral("2.0.0")); },
         [&] {
             QByteArray bytes = readBytes(releaseFile(QStringLiteral("2.0.0"), ".zip"));
             // Flips one byte in the middle with XOR 0x55, keeping the size, so only the SHA-256
             // comparison can notice.
             bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
             writeBytes(releaseFile(QStringLiteral("2.0.0"), ".zip"), bytes);
         },
         "Exception: Update rejected: the archive's SHA-256 differs"},
        {"an older signed archive served in its place",
         [&] {
             publish(QStringLiteral("1.0.0"), {{.name = QStringLiteral("corvane"), .content = "old"}});
             publish(QStringLiteral("2.0.0"));
         },
         // The relay then streams 1.0.0's archive as the latest.
         [&] { writeBytes(releaseFile(QStringLiteral("2.0.0"), ".zip"), "gone"); },
         "Exception: Update rejected: the archive's size differs"},
        {"manifest signed by another key",
         [&] { publish(QStringLiteral("2.0.0"), releaseFiles(QStringLiteral("2.0.0")), otherKey); },
         {},
         "the offered release is not signed with the Corvane release key"},
        {"an older signed release relabelled as newer",
         [&] {
             publish(QStringLiteral("1.0.0"));
             auto manifest = protocol::Json::parse(readBytes(releaseFile(QStringLiteral("1.0.0"), ".json")).toStdString());
             // Changing only the version field makes the signed manifest no longer match its
             // signature.
             manifest["version"] = "3.0.0";
             writeBytes(releaseFile(QStringLiteral("3.0.0"), ".json"), QByteArray::fromStdString(manifest.dump()));
             QFile::copy(releaseFile(QStringLiteral("1.0.0"), ".zip"), releaseFile(QStringLiteral("3.0.0"), ".zip"));
         },
         {},
         "the offered release is not signed with the Corvane release key"},
        {"signed archive with an entry outside the release",
         [&] {
             publish(QStringLiteral("2.0.0"), {{.name = QStringLiteral("corvane"), .content = "new"},
                                               {.name = QStringLiteral("../../escaped"), .content = "x"}});
         },
         {},
         "Exception: Extract failed: Unsafe archive entry \"../../escaped\""},
        {"signed archive with an absolute path",
         [&] {
             publish(QStringLiteral("2.0.0"), {{.name = QStringLiteral("corvane"), .content = "new"},
                                               {.name = dir.filePath(QStringLiteral("escaped")), .content = "x"}});
         },
         {},
         "Exception: Extract failed: Unsafe archive entry"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty releases folder, so no earlier case's releases are
        // offered.
        QDir(releases).removeRecursively();
        QDir().mkpath(releases);
        c.before();
        auto notifier = makeNotifier();
        QCoro::waitFor(notifier->checkForUpdates());
        // Cases with afterCheck must first get an offer; the served files change only after that.
        if (c.afterCheck) {
            ASSERT_EQ(notifier->state().status, UpdateStatus::available);
            c.afterCheck();
        }
        // Cases refused at the check never reach available; their error text comes from the check
        // itself.
        if (notifier->state().status == UpdateStatus::available) {
            QCoro::waitFor(notifier->downloadAndPrepareUpdate());
        } else {
            // Asked to download anyway: there is no signed offer to check it against.
            const QString checkError = notifier->state().errorMessage.value_or(QString());
            // The check's error must begin with the case's expected text.
            EXPECT_TRUE(checkError.startsWith(QLatin1String(c.error))) << checkError.toStdString();
            QCoro::waitFor(notifier->downloadAndPrepareUpdate());
            // A download asked for without a signed offer must fail and name the missing signed
            // release.
            EXPECT_TRUE(notifier->state().errorMessage.value_or(QString()).contains(QStringLiteral("No signed release")));
        }
        expectNothingPrepared(*notifier);
        // For cases refused during the download, the final error must begin with the case's
        // expected text.
        if (c.afterCheck) {
            const QString message = notifier->state().errorMessage.value_or(QString());
            EXPECT_TRUE(message.startsWith(QLatin1String(c.error))) << message.toStdString();
        }
        // Neither the temporary directory nor temp/ may gain an escaped file.
        EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("escaped"))));
        EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("temp/escaped"))));
    }
}

TEST_F(UpdateNotifierTest, ABuildWithoutAReleaseKeyNeverOffersAnUpdate)
{
    publish(QStringLiteral("2.0.0"));
    auto notifier = makeNotifier(std::nullopt);
    // Without a release key the channel is disabled from construction, before any check.
    EXPECT_EQ(notifier->channel(), UpdateChannel::disabled);
    test::LogCapture logs(QStringLiteral("UpdateNotifier"));
    QCoro::waitFor(notifier->checkForUpdates());
    EXPECT_EQ(notifier->state().status, UpdateStatus::idle);
    // The disabled message is logged as a warning, and the check stays idle even though 2.0.0 is
    // published.
    EXPECT_TRUE(logs.contains(QStringLiteral("WARNING: ") + UpdateNotifier::disabledMessage()));
    QCoro::waitFor(notifier->downloadAndPrepareUpdate());
    expectNothingPrepared(*notifier);
}

TEST_F(UpdateNotifierTest, AnInstallationTheUserCannotWriteIsLeftToTheSystemsPackages)
{
    // Root ignores permission bits, so install/ would stay writable and the case could not arise.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root may write everywhere";
    }
    publish(QStringLiteral("2.0.0"));
    // The owner may read and enter install/ but not write to it.
    QFile(dir.filePath(QStringLiteral("install"))).setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    auto notifier = makeNotifier();
    EXPECT_EQ(notifier->channel(), UpdateChannel::systemPackages);
    QCoro::waitFor(notifier->checkForUpdates());
    EXPECT_EQ(notifier->state().status, UpdateStatus::available);
    QCoro::waitFor(notifier->downloadAndPrepareUpdate());
    // The check still offers the release; only the download and prepare step refuses, with the
    // system packages message.
    EXPECT_EQ(notifier->state().errorMessage, QStringLiteral("Exception: ") + UpdateNotifier::systemPackagesMessage());
    // No work folder is created for a download that was refused.
    EXPECT_FALSE(QFileInfo::exists(notifier->workDir()));
    // Gives write permission back so QTemporaryDir can remove the folder.
    QFile(dir.filePath(QStringLiteral("install"))).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                                  QFileDevice::ExeOwner);
}

} // namespace
} // namespace corvane
