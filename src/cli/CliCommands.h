#pragma once

#include "CliArguments.h"

#include <qcoro/qcorotask.h>

namespace corvane::cli {

class CliSession;

// Runs one command; gives the exit status. Throws UsageError and CliError
// (and whatever a store raises) for main to report.
QCoro::Task<int> runCommand(CliSession &session, CliArguments args);

} // namespace corvane::cli
