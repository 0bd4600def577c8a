#pragma once

#include <QString>

#include <optional>

namespace corvane {

// Renames a damaged file to "<path>.damaged-<yyyyMMdd-HHmmss>" (with "-2",
// "-3"... when that name is taken), so it is kept for inspection and a fresh
// file can take its place. Gives the new path, or nothing when the rename
// failed (the file then stays where it was).
std::optional<QString> moveAside(const QString &path);

// Renames "<path><suffix>" to "<target><suffix>" when it exists; used for the
// companion files of a database. False only when it exists and stays.
bool moveCompanion(const QString &path, const QString &target, const QString &suffix);

} // namespace corvane
