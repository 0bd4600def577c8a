#pragma once

#include "storage/Profile.h"

#include <QLockFile>
#include <QString>

namespace corvane {

class Profile;

// One process at a time writes a profile: the desktop app and every CLI
// command that changes something hold this lock in the profile's data
// folder for as long as they run. A lock left by a process that died is
// taken over.
class ProfileLock {
public:
    explicit ProfileLock(const Profile &profile);
    ~ProfileLock();
    ProfileLock(const ProfileLock &) = delete;
    ProfileLock &operator=(const ProfileLock &) = delete;

    // True when this process now holds the profile (or already did).
    bool tryLock();
    bool isLocked() const { return m_file.isLocked(); }
    const QString &path() const { return m_path; }

    // What a process that finds the profile taken tells its user.
    static QString inUseMessage();
    // Why the last tryLock() failed, in words for the user: the profile is in
    // use, or the folder cannot be written (and why).
    QString failureMessage() const;

private:
    QString m_path;
    Profile m_profile;
    QString m_writeError;
    QLockFile m_file;
};

} // namespace corvane
