#pragma once

#include <QString>

namespace corvane {

// Positive when version `a` is newer than `b`, zero when equal, negative when
// older. Versions are split at "."; each component is a whole number
// (surrounding white space, a sign and a 0x prefix allowed), anything else
// counts as 0; only the first three components are compared, a missing one
// counting as 0.
qint64 compareVersions(const QString &a, const QString &b);

} // namespace corvane
