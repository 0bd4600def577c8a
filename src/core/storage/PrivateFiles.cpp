/*
 * Creates the client's folders and files with owner-only rights and removes group and other rights
 * from ones that exist. makePrivateFolder and createPrivateFile are the entry points; they are
 * built on the recursive createPrivateFolders and on makeFilePrivate.
 */
#include "storage/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane {

namespace {

constexpr QFileDevice::Permissions kOwnerFile = QFile::ReadOwner | QFile::WriteOwner;
constexpr QFileDevice::Permissions kOwnerFolder = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

} // namespace

bool createPrivateFolders(const QString &dir)
{
    const QString path = QDir(dir).absolutePath();
    // A folder that exists is left as it is, rights included.
    if (QFileInfo(path).isDir()) {
        return true;
    }
    const QString parent = QFileInfo(path).absolutePath();
    // Creates the parents first; at the root the parent equals the path, which ends the recursion.
    if (parent != path && !createPrivateFolders(parent)) {
        return false;
    }
    // A failed mkdir still counts when the folder exists afterwards, e.g. when it was made at the
    // same time elsewhere. The umask can only remove more rights from 0700.
    return ::mkdir(QFile::encodeName(path).constData(), 0700) == 0 || QFileInfo(path).isDir();
}

bool makePrivateFolder(const QString &dir)
{
    if (!createPrivateFolders(dir)) {
        return false;
    }
    QFile(dir).setPermissions(kOwnerFolder);
    return true;
}

void makeFilePrivate(const QString &path)
{
    QFile file(path);
    // Rights are changed only when a group or other bit is set.
    if (file.exists() && (file.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                                QFile::ReadOther | QFile::WriteOther | QFile::ExeOther))) {
        file.setPermissions(kOwnerFile);
    }
}

void createPrivateFile(const QString &path)
{
    // O_CREAT without O_TRUNC leaves an existing file's content alone; 0600 applies only when the
    // file is created here.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
    }
    makeFilePrivate(path);
}

} // namespace corvane
