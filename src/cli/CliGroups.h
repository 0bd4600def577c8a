#pragma once

#include <QStringList>

#include <qcoro/qcorotask.h>

namespace corvane::cli {

class CliSession;

// "group create|add|remove|rename|leave|members ...". Throws UsageError for a
// wrong form or an id that names no group or no keyed direct chat (exit 2),
// CliError when the change cannot be made or sent (exit 1).
QCoro::Task<int> groupCommand(CliSession &s, QStringList args);

} // namespace corvane::cli
