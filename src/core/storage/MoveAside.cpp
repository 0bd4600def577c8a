/*
 * Moves a damaged file out of the way under a timestamped name that is not taken, and carries its
 * companion files such as -wal and -shm to that same name.
 */
#include "storage/MoveAside.h"

#include <QDateTime>
#include <QFile>

namespace corvane {

std::optional<QString> moveAside(const QString &path)
{
    const QString base = path + QStringLiteral(".damaged-") +
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = base;
    // When the name is taken, base-2, base-3 and so on are tried until one is free.
    for (int n = 2; QFile::exists(target); ++n) {
        target = base + QLatin1Char('-') + QString::number(n);
    }
    if (!QFile::rename(path, target)) {
        return std::nullopt;
    }
    return target;
}

bool moveCompanion(const QString &path, const QString &target, const QString &suffix)
{
    if (!QFile::exists(path + suffix)) {
        return true;
    }
    return QFile::rename(path + suffix, target + suffix);
}

} // namespace corvane
