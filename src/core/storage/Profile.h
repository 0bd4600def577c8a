#pragma once

#include <QString>

namespace corvane {

// Where one client keeps its files. The desktop app and the CLI start from
// standard() (the user's usual folders) or inDirectory(DIR) for "--profile
// DIR", which puts every file under DIR so several accounts can run on one
// machine; tests give a temporary directory.
class Profile {
public:
    // QStandardPaths: documents, app data and config locations.
    static Profile standard();
    // DIR/documents, DIR/data and DIR/config.
    static Profile inDirectory(const QString &dir);
    // Explicit folders, for callers that need each one elsewhere.
    Profile(QString documentsDir, QString dataDir, QString configDir);

    // The user's documents folder: home of the secure key store file.
    const QString &documentsDir() const { return documentsDir_; }
    // App data folder: home of the preferences store.
    const QString &dataDir() const { return dataDir_; }
    // Config folder: home of the storage key file when no secret service answers.
    const QString &configDir() const { return configDir_; }

    // The folder a user knows the profile by: DIR for inDirectory(DIR), else
    // the app data folder.
    QString folder() const { return root_.isEmpty() ? dataDir_ : root_; }
    // What the user is told when a write to the profile fails:
    // "cannot write to the profile at FOLDER: reason".
    QString cannotWrite(const QString &reason) const;

    QString secureStoragePath() const;
    QString preferencesPath() const;
    QString storageKeyPath() const;

    // The profile of the running app. Set it once at start-up, before any
    // app-wide store is created; until then it is standard().
    static const Profile &app();
    static void setApp(const Profile &profile);

private:
    QString documentsDir_;
    QString dataDir_;
    QString configDir_;
    QString root_;
};

} // namespace corvane
