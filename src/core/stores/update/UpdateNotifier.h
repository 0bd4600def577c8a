#pragma once

#include "network/RelayAddress.h"
#include "network/UpdateService.h"
#include "stores/update/UpdateState.h"

#include "protocol/ReleaseManifest.h"

#include <QCoroTask>
#include <QObject>
#include <QSslConfiguration>
#include <QStringList>

#include <functional>
#include <optional>

class QNetworkAccessManager;

namespace corvane {

// Who may update this copy of the program.
enum class UpdateChannel {
    selfUpdate,     // this store downloads and installs releases
    systemPackages, // the installation is not writable by the user: the system's packages update it
    disabled,       // the build has no release key: no update is ever offered
};

// What the update store works with.
struct UpdateSetup {
    RelayAddress relay = RelayAddress::fromBuild();
    std::optional<QSslConfiguration> tls{};
    // The key releases must be signed with; none turns updates off.
    std::optional<protocol::Bytes> releaseKey{};
    // The running program's version.
    QString currentVersion{};
    // A folder of this user's own (mode 0700) for the working folder, the
    // script and its log.
    QString tempDir{};
    // The running program file; its folder is the installation.
    QString programPath{};
    // Given to the new program when the script starts it.
    QStringList restartArguments{};
    // Ends the program once the script runs (the app quits its event loop).
    std::function<void()> quit{};
    // Starts the script as a process of its own that outlives the program.
    std::function<bool(const QString &program, const QStringList &arguments)> startDetached{};
};

// The self-update: asks the relay's host whether a newer release exists,
// downloads it when asked, checks it against the signed manifest, unpacks
// it, writes the script that replaces the installation, and finally starts
// that script and ends the program. Failures end in the `error` state with
// a message; nothing is retried by itself.
class UpdateNotifier : public QObject {
    Q_OBJECT
public:
    UpdateNotifier(QNetworkAccessManager &network, UpdateSetup setup, QObject *parent = nullptr);

    const UpdateState &state() const { return m_state; }
    UpdateChannel channel() const;

    // Never fail towards the caller; the outcome is in the state.
    QCoro::Task<> checkForUpdates();
    QCoro::Task<> downloadAndPrepareUpdate();
    // Starts the script of a ready update and ends the program. Anything but
    // `ready` is left alone; a script that cannot start ends in `error`.
    void applyUpdate();

    // The working folder, the archive, the unpacked release, the script and its log.
    QString workDir() const;
    QString archivePath() const;
    QString extractDir() const;
    QString scriptPath() const;
    QString scriptLogPath() const;

    // Why a build without a release key offers nothing, as logged.
    static QString disabledMessage();
    // Why a system installation does not download, as shown.
    static QString systemPackagesMessage();

Q_SIGNALS:
    void changed();

private:
    void setState(const UpdateState::Changes &changes);
    void fail(const QString &operation, const QString &message);
    // The downloaded archive against the offer's signed manifest; throws.
    void verifyArchive(const protocol::ReleaseManifest &offer) const;

    UpdateService m_service;
    UpdateSetup m_setup;
    UpdateState m_state;
    // The signed manifest of the release on offer, checked against the key.
    std::optional<protocol::ReleaseManifest> m_offer;
};

} // namespace corvane
