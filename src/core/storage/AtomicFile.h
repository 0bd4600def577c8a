#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

namespace corvane {

// Replaces `path` with `bytes` so that a crash leaves either the old or the new
// content: writes a temporary file beside it (created with `mode`), flushes it
// to disk, renames it over `path` and flushes the folder. The old file is never
// truncated in place. On failure the temporary file is removed, `path` keeps
// its old content and `error` (when given) says what went wrong.
bool writeFileAtomically(const QString &path, const QByteArray &bytes, mode_t mode, QString *error = nullptr);

} // namespace corvane
