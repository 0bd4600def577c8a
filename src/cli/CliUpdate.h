#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace corvane::cli {

class CliSession;

// "update check": prints the newer release the relay offers, or "up to
// date". "update prepare": downloads, verifies and unpacks it and prints the
// path of the script that would install it (the script is not run).
QCoro::Task<int> updateCommand(CliSession &s, QString action);

} // namespace corvane::cli
