/*
 * Gives the storage and store tests helpers for watching the log and for putting the file system
 * into states that are hard to reach otherwise. LogCapture swaps the log sink for one that records
 * every line, and puts back what it replaced when it is destroyed, so nested captures unwind in
 * stack order. readAll and writeAll move whole files, and writeAll creates parent folders first.
 * ScopedReadOnly and ScopedTmpfs are move-only guards built through a static make() that gives
 * nothing when the change cannot be made. A moved-from guard holds an empty path, and its
 * destructor then does nothing, so each change is undone once.
 */
#pragma once

#include "logging/Log.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

namespace corvane::testing {

// Collects every log line while alive.
class LogCapture {
public:
    LogCapture()
    {
        // Keeps whatever setLogSink returns and hands it back in the destructor. While this
        // capture is alive, lines only go into lines_ and are not passed on to that earlier sink.
        previous_ = setLogSink([this](const QString &line) { lines_ << line; });
    }
    ~LogCapture() { setLogSink(previous_); }
    const QStringList &lines() const { return lines_; }
    // True when any captured line contains `part` as a case-sensitive substring; false when
    // nothing was captured.
    bool any(const QString &part) const
    {
        return std::any_of(lines_.cbegin(), lines_.cend(),
                           [&](const QString &l) { return l.contains(part); });
    }
    QString joined() const { return lines_.join(QLatin1Char('\n')); }

private:
    QStringList lines_;
    LogSink previous_;
};

// Gives empty bytes when the file cannot be opened, so a missing file reads the same as an empty
// one.
inline QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Creates any missing parent folders first; Truncate replaces earlier content rather than
// appending to it.
inline void writeAll(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(bytes);
}

// Files in `dir` whose names contain ".damaged-".
inline QStringList damagedCopies(const QString &dir)
{
    // QDir::Files leaves folders out, even ones whose names match the pattern.
    return QDir(dir).entryList({QStringLiteral("*.damaged-*")}, QDir::Files);
}

// Makes a folder read-only until it goes out of scope: a read-only bind mount
// for root (which ignores permission bits), the permission bits otherwise.
class ScopedReadOnly {
public:
    // Without root, chmod sets 0555 (read and execute for all), and the destructor restores 0755
    // rather than the earlier mode. As root, the folder is first bind-mounted over itself and then
    // that bind is remounted read-only, because a bind mount only takes the read-only flag through
    // a remount.
    static std::optional<ScopedReadOnly> make(const QString &dir)
    {
        const QByteArray path = QFile::encodeName(dir);
        if (geteuid() != 0) {
            if (::chmod(path.constData(), 0555) != 0) {
                return std::nullopt;
            }
            return ScopedReadOnly(path, false);
        }
        if (::mount(path.constData(), path.constData(), nullptr, MS_BIND, nullptr) != 0) {
            return std::nullopt;
        }
        // The guard exists before the remount so that, if the remount fails, its destructor
        // detaches the bind mount as the nullopt is returned.
        ScopedReadOnly guard(path, true);
        if (::mount(nullptr, path.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            return std::nullopt;
        }
        return guard;
    }
    // Empties the source's path so only the new guard undoes the change.
    ScopedReadOnly(ScopedReadOnly &&other) noexcept
        : path_(std::exchange(other.path_, {})), mounted_(other.mounted_)
    {
    }
    ScopedReadOnly(const ScopedReadOnly &) = delete;
    ScopedReadOnly &operator=(const ScopedReadOnly &) = delete;
    ScopedReadOnly &operator=(ScopedReadOnly &&) = delete;
    ~ScopedReadOnly()
    {
        // An empty path marks a moved-from guard, or one whose change was never made.
        if (path_.isEmpty()) {
            return;
        }
        // MNT_DETACH unmounts lazily, so the bind goes away even while something inside still uses
        // the folder.
        if (mounted_) {
            ::umount2(path_.constData(), MNT_DETACH);
        } else {
            ::chmod(path_.constData(), 0755);
        }
    }

private:
    ScopedReadOnly(QByteArray path, bool mounted) : path_(std::move(path)), mounted_(mounted) {}
    QByteArray path_;
    bool mounted_;
};

// A small tmpfs mounted over a folder until it goes out of scope, to fill the
// disk. Root only: gives nothing otherwise.
class ScopedTmpfs {
public:
    // `size` is appended to the tmpfs size option as given; for example "64k" gives "size=64k".
    static std::optional<ScopedTmpfs> make(const QString &dir, const char *size)
    {
        // The mount point has to exist before mount() can use it.
        QDir().mkpath(dir);
        const QByteArray path = QFile::encodeName(dir);
        const QByteArray options = QByteArray("size=") + size;
        // A non-root caller gets nullopt without the mount being tried.
        if (geteuid() != 0 || ::mount("tmpfs", path.constData(), "tmpfs", 0, options.constData()) != 0) {
            return std::nullopt;
        }
        return ScopedTmpfs(path);
    }
    ScopedTmpfs(ScopedTmpfs &&other) noexcept : path_(std::exchange(other.path_, {})) {}
    ScopedTmpfs(const ScopedTmpfs &) = delete;
    ScopedTmpfs &operator=(const ScopedTmpfs &) = delete;
    ScopedTmpfs &operator=(ScopedTmpfs &&) = delete;
    ~ScopedTmpfs()
    {
        // Detaching drops everything written into the tmpfs and uncovers whatever the folder held
        // beneath it.
        if (!path_.isEmpty()) {
            ::umount2(path_.constData(), MNT_DETACH);
        }
    }

private:
    explicit ScopedTmpfs(QByteArray path) : path_(std::move(path)) {}
    QByteArray path_;
};

} // namespace corvane::testing
