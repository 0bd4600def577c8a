/*
 * Keeps an append-only journal of small saves in one file. open() checks the header, then reads
 * records in order, stopping at the first whose length is implausible, runs past the end or fails
 * its SHA-256, and cuts the file back to that point. append() writes length, save and digest at
 * offset m_size with pwrite, then fdatasync, and only then counts the save; on failure it
 * truncates back to the old end. restart() empties the file and writes a new header with the next
 * generation. m_size holds the offset where the next record goes, and m_usable drops to false when
 * a truncate or header write fails.
 */
#include "stores/chat/history/PendingSaves.h"

#include <QCryptographicHash>
#include <QtEndian>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace corvane::history {
namespace {

constexpr char kMagic[4] = {'C', 'V', 'P', 'S'};
constexpr quint32 kVersion = 1;
// Four bytes of magic, four of version and eight of generation.
constexpr qint64 kHeaderSize = 16;
constexpr qint64 kDigestSize = 32;
// Far above any small save; a larger length is damage.
constexpr quint32 kLargestRecord = 16u << 20;

QByteArray le32(quint32 value)
{
    QByteArray bytes(4, '\0');
    qToLittleEndian(value, bytes.data());
    return bytes;
}

QByteArray le64(quint64 value)
{
    QByteArray bytes(8, '\0');
    qToLittleEndian(value, bytes.data());
    return bytes;
}

// The generation is hashed into each record. A record left over from an older generation therefore
// fails the check under a newer header, even with its bytes intact.
QByteArray digest(quint64 generation, const QByteArray &length, const QByteArray &save)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(le64(generation));
    hash.addData(length);
    hash.addData(save);
    return hash.result();
}

QString describe(int error)
{
    // Both the space error and the quota error are reported to the user as a full disk.
    if (error == ENOSPC || error == EDQUOT) {
        return QStringLiteral("the disk is full");
    }
    return QString::fromLocal8Bit(std::strerror(error));
}

// Reads from offset 0 with pread, so the descriptor's position does not matter. It retries on
// EINTR and returns what it has at end of file or on any other error.
QByteArray readWhole(int fd)
{
    QByteArray bytes;
    std::array<char, 65536> buffer{};
    qint64 at = 0;
    for (;;) {
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), at);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return bytes;
        }
        bytes.append(buffer.data(), got);
        at += got;
    }
}

} // namespace

PendingSaves::~PendingSaves()
{
    close();
}

bool PendingSaves::open(const QString &path, quint64 written)
{
    // Closing first drops the descriptor and records of an earlier open, so an object can be
    // reopened.
    close();
    m_fd = ::open(path.toLocal8Bit().constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        return false;
    }
    m_usable = true;
    const QByteArray bytes = readWhole(m_fd);
    const bool sound = bytes.size() >= kHeaderSize && bytes.startsWith(QByteArray(kMagic, 4)) &&
                       qFromLittleEndian<quint32>(bytes.constData() + 4) == kVersion;
    const quint64 generation = sound ? qFromLittleEndian<quint64>(bytes.constData() + 8) : 0;
    // Example: the tables noted generation 5 and the file holds generation 5, so nothing is left
    // to write; the file is emptied and restarted as generation 6. A missing or damaged header
    // also restarts at written + 1. The result is then whether that restart succeeded.
    if (!sound || generation <= written) {
        restart(written + 1);
        return m_usable;
    }
    m_generation = generation;
    qint64 at = kHeaderSize;
    // Each record needs four length bytes before its size can be checked. Example: a 100-byte save
    // takes 4 + 100 + 32 = 136 bytes. A 172-byte file keeps that one record and is cut to 16 + 136
    // = 152 bytes.
    while (at + 4 <= bytes.size()) {
        const quint32 length = qFromLittleEndian<quint32>(bytes.constData() + at);
        if (length > kLargestRecord || at + 4 + qint64(length) + kDigestSize > bytes.size()) {
            break;
        }
        const QByteArray save = bytes.mid(at + 4, length);
        if (bytes.mid(at + 4 + length, kDigestSize) != digest(generation, bytes.mid(at, 4), save)) {
            break;
        }
        m_records.push_back(save);
        at += 4 + qint64(length) + kDigestSize;
    }
    m_size = at;
    // Cutting off the torn tail makes the next append land right after the last good record. If
    // the cut fails, the records read are kept but appends are refused.
    if (at != bytes.size() && ::ftruncate(m_fd, at) != 0) {
        m_usable = false;
    }
    return true;
}

void PendingSaves::close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    m_fd = -1;
    m_usable = false;
    m_records.clear();
    m_size = 0;
}

bool PendingSaves::writeAll(const QByteArray &bytes, qint64 at)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::pwrite(m_fd, bytes.constData() + done, size_t(bytes.size() - done), at + done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes sets ENOSPC, so the caller's describe() reports a full disk.
        if (wrote == 0) {
            errno = ENOSPC;
        }
        if (wrote <= 0) {
            return false;
        }
        done += wrote;
    }
    // Success means the data reached the disk, not just the page cache.
    return ::fdatasync(m_fd) == 0;
}

bool PendingSaves::append(const QByteArray &save)
{
    if (!isUsable()) {
        m_lastError = QStringLiteral("the file cannot be written");
        return false;
    }
    const QByteArray length = le32(quint32(save.size()));
    // The record is written at m_size. m_size and the record list change only after writeAll
    // reports it synced.
    if (writeAll(length + save + digest(m_generation, length, save), m_size)) {
        m_size += 4 + save.size() + kDigestSize;
        m_records.push_back(save);
        return true;
    }
    // errno is read before ftruncate, which could overwrite it.
    m_lastError = describe(errno);
    // What reached the file must not stay: a later record after it would be
    // cut off with it.
    if (::ftruncate(m_fd, m_size) != 0) {
        m_usable = false;
    }
    return false;
}

void PendingSaves::restart(quint64 generation)
{
    m_records.clear();
    m_generation = generation;
    m_size = 0;
    if (m_fd < 0) {
        return;
    }
    const QByteArray header = QByteArray(kMagic, 4) + le32(kVersion) + le64(generation);
    // On failure m_size stays 0 and appends are refused until a later open or restart succeeds.
    if (::ftruncate(m_fd, 0) != 0 || !writeAll(header, 0)) {
        m_usable = false;
        return;
    }
    m_size = kHeaderSize;
    m_usable = true;
}

} // namespace corvane::history
