#include "storage/ProfileLock.h"

#include "storage/Profile.h"

#include <QDir>
#include <QFileInfo>

namespace corvane {

ProfileLock::ProfileLock(const Profile &profile)
    : m_path(QDir(profile.dataDir()).filePath(QStringLiteral("corvane.lock"))), m_file(m_path)
{
    // Held for the whole life of the process: never stale by age, only when
    // its owner is gone.
    m_file.setStaleLockTime(0);
}

ProfileLock::~ProfileLock() = default;

bool ProfileLock::tryLock()
{
    if (m_file.isLocked()) {
        return true;
    }
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    return m_file.tryLock(0);
}

QString ProfileLock::inUseMessage()
{
    return QStringLiteral("profile is in use by another Corvane process");
}

} // namespace corvane
