#include "storage/ProfileLock.h"

#include "storage/Profile.h"

#include "storage/PrivateFiles.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace corvane {

ProfileLock::ProfileLock(const Profile &profile)
    : m_path(QDir(profile.dataDir()).filePath(QStringLiteral("corvane.lock"))), m_profile(profile),
      m_file(m_path)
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
    m_writeError.clear();
    createPrivateFolders(QFileInfo(m_path).absolutePath());
    if (m_file.tryLock(0)) {
        return true;
    }
    if (m_file.error() != QLockFile::LockFailedError) {
        // The lock file cannot be made: a file written beside it says why,
        // in the system's words (a read-only folder, a full volume, ...).
        const QByteArray probe = (m_path + QStringLiteral(".probe")).toLocal8Bit();
        const int fd = ::open(probe.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        bool written = false;
        int error = errno;
        if (fd >= 0) {
            written = ::write(fd, "corvane\n", 8) == 8;
            error = errno;
            ::close(fd);
            ::unlink(probe.constData());
        }
        m_writeError = written ? QStringLiteral("the lock file \"%1\" cannot be made").arg(m_path)
                               : QString::fromLocal8Bit(std::strerror(error));
    }
    return false;
}

QString ProfileLock::failureMessage() const
{
    if (m_writeError.isEmpty()) {
        return inUseMessage();
    }
    return m_profile.cannotWrite(m_writeError);
}

QString ProfileLock::inUseMessage()
{
    return QStringLiteral("profile is in use by another Corvane process");
}

} // namespace corvane
