/*
 * Drives the self-update in three steps. checkForUpdates asks the update service for the latest
 * version and keeps its signed release manifest when it is newer. downloadAndPrepareUpdate
 * downloads the archive into a temporary work folder, checks it against that manifest, unpacks it
 * on a worker thread and writes a platform script. applyUpdate starts that script detached and
 * quits the program. Every step reports through setState, which merges changes and emits
 * changed(), and failures end in the error state via fail. Each coroutine holds a QPointer and
 * returns without touching members after an await if the object was destroyed meanwhile.
 */
#include "stores/update/UpdateNotifier.h"

#include "logging/Log.h"
#include "storage/PrivateFiles.h"
#include "stores/update/ArchiveUnpacker.h"
#include "stores/update/UpdateScript.h"
#include "stores/update/VersionCompare.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <stdexcept>

namespace corvane {
namespace {

const QString kComponent = QStringLiteral("UpdateNotifier");

// A failure whose message the user sees as "Exception: " and the message.
class UpdateFailure : public std::runtime_error {
public:
    explicit UpdateFailure(const QString &message) : std::runtime_error(message.toStdString()) {}
};

QString describe(const std::exception &e)
{
    const QString message = QString::fromUtf8(e.what());
    // Only UpdateFailure messages get the "Exception: " prefix. Other exceptions pass their text
    // on unchanged.
    if (dynamic_cast<const UpdateFailure *>(&e) != nullptr) {
        return QStringLiteral("Exception: ") + message;
    }
    return message;
}

QString jsonText(const protocol::Json &json)
{
    return QString::fromStdString(json.get<std::string>());
}

// The file's SHA-256 in lower-case hex, or nothing when it cannot be read.
std::optional<std::string> sha256Of(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // addData reads the whole file and returns false on a read error, which gives nothing rather
    // than a partial hash.
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file)) {
        return std::nullopt;
    }
    return hash.result().toHex().toStdString();
}

bool writeScript(const QString &path, const QByteArray &text)
{
    // Removing first drops any file or link already at the path, so the open below creates a new
    // file rather than writing through an old one.
    QFile::remove(path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size() || !file.flush()) {
        return false;
    }
    // The script is readable, writable and runnable by its owner only.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return true;
}

} // namespace

UpdateNotifier::UpdateNotifier(QNetworkAccessManager &network, UpdateSetup setup, QObject *parent)
    : QObject(parent), m_service(network, setup.relay, setup.tls), m_setup(std::move(setup))
{
    // Unset hooks fall back to ending the event loop with code 0 and to QProcess::startDetached.
    if (!m_setup.quit) {
        m_setup.quit = [] { QCoreApplication::exit(0); };
    }
    if (!m_setup.startDetached) {
        m_setup.startDetached = [](const QString &program, const QStringList &arguments) {
            return QProcess::startDetached(program, arguments);
        };
    }
}

QString UpdateNotifier::disabledMessage()
{
    return QStringLiteral("This build has no release signing key, so it never offers an update");
}

QString UpdateNotifier::systemPackagesMessage()
{
    return QStringLiteral("This installation is not writable by you: its updates come from the system's packages");
}

UpdateChannel UpdateNotifier::channel() const
{
    // Without a key nothing is offered. If the program, or the folder holding it, cannot be
    // written by this user, the script could not replace it, so updates are left to the system's
    // packages.
    if (!m_setup.releaseKey) {
        return UpdateChannel::disabled;
    }
    const QFileInfo program(m_setup.programPath);
    const QFileInfo folder(program.absolutePath());
    if (!program.exists() || !program.isWritable() || !folder.isWritable()) {
        return UpdateChannel::systemPackages;
    }
    return UpdateChannel::selfUpdate;
}

QString UpdateNotifier::workDir() const
{
    return m_setup.tempDir + QStringLiteral("/corvane_update");
}

QString UpdateNotifier::archivePath() const
{
    return workDir() + QStringLiteral("/update.zip");
}

QString UpdateNotifier::extractDir() const
{
    return workDir() + QStringLiteral("/new");
}

// The script and its log sit in the temporary folder itself, named with
// the system's own separator.
QString UpdateNotifier::scriptPath() const
{
#ifdef Q_OS_WIN
    return m_setup.tempDir + QStringLiteral("\\corvane_update.bat");
#else
    return m_setup.tempDir + QStringLiteral("/corvane_update.sh");
#endif
}

QString UpdateNotifier::scriptLogPath() const
{
    return m_setup.tempDir + QDir::separator() + QStringLiteral("corvane_update.log");
}

void UpdateNotifier::setState(const UpdateState::Changes &changes)
{
    // copyWith keeps every field the changes leave unset. A progress update therefore keeps the
    // downloading status and the offered version.
    m_state = m_state.copyWith(changes);
    Q_EMIT changed();
}

void UpdateNotifier::fail(const QString &operation, const QString &message)
{
    log(kComponent, operation + QStringLiteral(" error: ") + loggable(message, 300));
    setState({.status = UpdateStatus::error, .errorMessage = message});
}

QCoro::Task<> UpdateNotifier::checkForUpdates()
{
    // Member access after each co_await is guarded by this pointer, which becomes null if the
    // object is destroyed while the coroutine waits.
    const QPointer<UpdateNotifier> alive(this);
    if (channel() == UpdateChannel::disabled) {
        log(kComponent, QStringLiteral("WARNING: ") + disabledMessage());
        co_return;
    }
    setState({.status = UpdateStatus::checking});
    try {
        const QString current = m_setup.currentVersion;
        if (current.isEmpty()) {
            throw std::runtime_error("the program's version is not known");
        }
        auto checking = m_service.checkVersion();
        const std::optional<protocol::Json> answer = co_await checking;
        if (!alive) {
            co_return;
        }
        // A missing answer or a status other than "ok" is not treated as an error: the state just
        // returns to idle.
        if (!answer || !answer->contains("status") || (*answer)["status"] != "ok") {
            setState({.status = UpdateStatus::idle});
            co_return;
        }
        const protocol::Json &json = *answer;
        if (!json.contains("version") || !json["version"].is_string()) {
            throw std::runtime_error("the server's answer has no version text");
        }
        if (json.contains("changelog") && !json["changelog"].is_string()) {
            throw std::runtime_error("the server's changelog is not a text");
        }
        if (json.contains("file_size") && !json["file_size"].is_number_integer()) {
            throw std::runtime_error("the server's file size is not a whole number");
        }
        const QString version = jsonText(json["version"]);
        // Only a result of 1 or more counts as newer. Example: the same version (0) or an older
        // one (below 0) leaves the state idle.
        if (compareVersions(version, current) < 1) {
            setState({.status = UpdateStatus::idle});
            co_return;
        }
        // Only a release signed with our key is offered.
        const protocol::VersionAnswer offered = protocol::VersionAnswer::fromJson(json);
        // The offer is kept only after its signature checks out against the built-in key. The
        // field checks above only guard the plain-text fields shown to the user.
        if (!offered.release || !offered.release->verify(*m_setup.releaseKey)) {
            throw std::runtime_error("the offered release is not signed with the Corvane release key");
        }
        m_offer = offered.release;
        log(kComponent, QStringLiteral("Update available: ") + current + QStringLiteral(" -> ") + loggable(version));
        std::optional<QString> changelog;
        if (json.contains("changelog")) {
            changelog = jsonText(json["changelog"]);
        }
        std::optional<qint64> fileSize;
        if (json.contains("file_size")) {
            // The type was checked above, so get<qint64> does not meet a non-integer here.
            fileSize = json["file_size"].get<qint64>();
        }
        setState({.status = UpdateStatus::available,
                  .latestVersion = std::optional(version),
                  .changelog = changelog,
                  .fileSize = fileSize});
    } catch (const std::exception &e) {
        if (alive) {
            fail(QStringLiteral("checkForUpdates"), describe(e));
        }
    }
}

void UpdateNotifier::verifyArchive(const protocol::ReleaseManifest &offer) const
{
    // The signature is checked again before the manifest's size and hash are trusted. Then the
    // downloaded file must match both; the size check comes first because it is cheap.
    if (!offer.verify(*m_setup.releaseKey)) {
        throw UpdateFailure(QStringLiteral("Update rejected: the release is not signed with the Corvane release key"));
    }
    if (QFileInfo(archivePath()).size() != static_cast<qint64>(offer.fileSize)) {
        throw UpdateFailure(QStringLiteral("Update rejected: the archive's size differs from the signed release"));
    }
    if (sha256Of(archivePath()) != offer.sha256) {
        throw UpdateFailure(QStringLiteral("Update rejected: the archive's SHA-256 differs from the signed release"));
    }
}

QCoro::Task<> UpdateNotifier::downloadAndPrepareUpdate()
{
    const QPointer<UpdateNotifier> alive(this);
    setState({.status = UpdateStatus::downloading, .downloadProgress = 0.0});
    try {
        switch (channel()) {
        case UpdateChannel::disabled:
            throw UpdateFailure(disabledMessage());
        case UpdateChannel::systemPackages:
            throw UpdateFailure(systemPackagesMessage());
        case UpdateChannel::selfUpdate:
            break;
        }
        if (!m_offer) {
            throw UpdateFailure(QStringLiteral("No signed release is on offer; check for updates first"));
        }
        // A copy, so a new check that replaces m_offer during the awaits below cannot change what
        // this download is verified against.
        const protocol::ReleaseManifest offer = *m_offer;

        // Leftovers from an earlier run, including an old script, are removed before the work
        // folder is made again.
        QDir(workDir()).removeRecursively();
        QFile::remove(scriptPath());
        if (!makePrivateFolder(m_setup.tempDir) || !QDir().mkpath(workDir())) {
            throw std::runtime_error(("cannot create " + workDir()).toStdString());
        }

        auto downloading = m_service.downloadUpdate(
            archivePath(),
            [this, alive](qint64 received, qint64 total) {
                // Progress is only reported when the total is known, which also avoids a division
                // by zero. Example: 3 MB of 12 MB gives 0.25.
                if (alive && total > 0) {
                    setState({.downloadProgress = static_cast<double>(received) / static_cast<double>(total)});
                }
            },
            static_cast<qint64>(offer.fileSize));
        const std::optional<QString> downloaded = co_await downloading;
        if (!alive) {
            co_return;
        }
        if (!downloaded) {
            throw UpdateFailure(QStringLiteral("Download failed"));
        }
        // Only a rejected archive is deleted, so an archive that failed its checks is never
        // unpacked later.
        try {
            verifyArchive(offer);
        } catch (const UpdateFailure &) {
            QFile::remove(archivePath());
            throw;
        }

        setState({.status = UpdateStatus::extracting});
        // The worker gets the paths by value and turns any exception into its message text. An
        // empty result means success.
        auto unpacking = QtConcurrent::run([archive = archivePath(), target = extractDir()]() -> QString {
            try {
                unpackArchive(archive, target);
                return QString();
            } catch (const std::exception &e) {
                return QString::fromUtf8(e.what());
            }
        });
        // The coroutine waits for the worker without blocking the event loop.
        const QString unpackError = co_await unpacking;
        if (!alive) {
            co_return;
        }
        if (!unpackError.isEmpty()) {
            throw UpdateFailure(QStringLiteral("Extract failed: ") + unpackError);
        }

        const QFileInfo program(m_setup.programPath);
        // The script needs the log, the program, the unpacked release, the folder the program is
        // installed in, and the work folder.
        UpdateScriptPaths paths{.log = scriptLogPath(),
                                .program = program.absoluteFilePath(),
                                .extract = extractDir(),
                                .appDir = program.absolutePath(),
                                .workDir = workDir()};
#ifdef Q_OS_WIN
        // The batch script gets backslash paths for the program and its folder.
        paths.program = QDir::toNativeSeparators(paths.program);
        paths.appDir = QDir::toNativeSeparators(paths.appDir);
        const QByteArray script = batchUpdateScript(paths, QCoreApplication::applicationPid()).toUtf8();
#else
        const QByteArray script =
            shellUpdateScript(paths, QCoreApplication::applicationPid(), m_setup.restartArguments).toUtf8();
#endif
        if (!writeScript(scriptPath(), script)) {
            throw std::runtime_error(("cannot write " + scriptPath()).toStdString());
        }
        // Only now does applyUpdate accept a call, since the script exists on disk.
        setState({.status = UpdateStatus::ready});
    } catch (const std::exception &e) {
        if (alive) {
            fail(QStringLiteral("downloadAndPrepareUpdate"), describe(e));
        }
    }
}

void UpdateNotifier::applyUpdate()
{
    // Calls in any state other than ready are ignored, so a script from a failed or unfinished
    // preparation is never run.
    if (m_state.status != UpdateStatus::ready) {
        return;
    }
#ifdef Q_OS_WIN
    const bool started = m_setup.startDetached(QStringLiteral("cmd"), {QStringLiteral("/c"), scriptPath()});
#else
    const bool started = m_setup.startDetached(QStringLiteral("/bin/sh"), {scriptPath()});
#endif
    if (!started) {
        fail(QStringLiteral("applyUpdate"), QStringLiteral("Exception: the update script could not be started"));
        return;
    }
    log(kComponent, QStringLiteral("Update script started; the program ends"));
    // The program ends only after the script has started, so a failed start leaves it running in
    // the error state.
    m_setup.quit();
}

} // namespace corvane
