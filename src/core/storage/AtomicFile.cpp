/*
 * Writes a file by way of a temporary sibling. writeFileAtomically creates it with mkostemp, sets
 * its mode, writes and fsyncs it, then renames it over the target and fsyncs the folder. fail
 * records the errno text into the optional error and always gives false.
 */
#include "storage/AtomicFile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane {
namespace {

bool fail(QString *error, const QString &what)
{
    if (error) {
        *error = what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
    }
    return false;
}

// Loops over short writes and retries on EINTR until every byte is written.
bool writeAllBytes(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        left -= n;
    }
    return true;
}

} // namespace

bool writeFileAtomically(const QString &path, const QByteArray &bytes, mode_t mode, QString *error)
{
    QByteArray temp = QFile::encodeName(path) + ".XXXXXX";
    // mkostemp replaces the six X in temp itself with a unique suffix, so temp then holds the name
    // to rename or unlink.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return fail(error, QStringLiteral("cannot create a file beside \"%1\"").arg(path));
    }
    const bool written = ::fchmod(fd, mode) == 0 && writeAllBytes(fd, bytes) && ::fsync(fd) == 0;
    // errno is saved before close, which may change it. A failed write reports its own cause, and
    // a failed close reports close's.
    const int savedErrno = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        errno = written ? errno : savedErrno;
        fail(error, QStringLiteral("cannot write \"%1\"").arg(path));
        ::unlink(temp.constData());
        return false;
    }
    if (::rename(temp.constData(), QFile::encodeName(path).constData()) != 0) {
        fail(error, QStringLiteral("cannot replace \"%1\"").arg(path));
        ::unlink(temp.constData());
        return false;
    }
    // Make the rename itself durable.
    const int dir = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened or synced is not reported, since the file is already in
    // place.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

} // namespace corvane
