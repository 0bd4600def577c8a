#pragma once

#include "logging/Log.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/mount.h>
#include <unistd.h>

#include <optional>

namespace corvane::testing {

// Collects every log line while alive.
class LogCapture {
public:
    LogCapture()
    {
        previous_ = setLogSink([this](const QString &line) { lines_ << line; });
    }
    ~LogCapture() { setLogSink(previous_); }
    const QStringList &lines() const { return lines_; }
    bool any(const QString &part) const
    {
        return std::any_of(lines_.cbegin(), lines_.cend(), [&](const QString &l) { return l.contains(part); });
    }
    QString joined() const { return lines_.join(QLatin1Char('\n')); }

private:
    QStringList lines_;
    LogSink previous_;
};

inline QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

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
    return QDir(dir).entryList({QStringLiteral("*.damaged-*")}, QDir::Files);
}

// A mount that is undone when it goes out of scope. Root only (tests skip
// otherwise): a read-only bind mount, or a small tmpfs that fills up.
class ScopedMount {
public:
    static std::optional<ScopedMount> readOnlyBind(const QString &dir)
    {
        const QByteArray path = QFile::encodeName(dir);
        if (geteuid() != 0 || ::mount(path.constData(), path.constData(), nullptr, MS_BIND, nullptr) != 0) {
            return std::nullopt;
        }
        ScopedMount m(path);
        if (::mount(nullptr, path.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            return std::nullopt;
        }
        return m;
    }
    static std::optional<ScopedMount> smallTmpfs(const QString &dir, const char *size)
    {
        QDir().mkpath(dir);
        const QByteArray path = QFile::encodeName(dir);
        const QByteArray options = QByteArray("size=") + size;
        if (geteuid() != 0 || ::mount("tmpfs", path.constData(), "tmpfs", 0, options.constData()) != 0) {
            return std::nullopt;
        }
        return ScopedMount(path);
    }
    ScopedMount(ScopedMount &&other) noexcept : path_(std::exchange(other.path_, {})) {}
    ScopedMount(const ScopedMount &) = delete;
    ScopedMount &operator=(const ScopedMount &) = delete;
    ScopedMount &operator=(ScopedMount &&) = delete;
    ~ScopedMount()
    {
        if (!path_.isEmpty()) {
            ::umount2(path_.constData(), MNT_DETACH);
        }
    }

private:
    explicit ScopedMount(QByteArray path) : path_(std::move(path)) {}
    QByteArray path_;
};

} // namespace corvane::testing
