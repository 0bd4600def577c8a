#pragma once

#include <QString>

#include <functional>

namespace corvane {

// Writes one "[Component] message" line to the process's debug output.
// Never pass a secret, a recovery word, a password or a message text.
void log(const QString &component, const QString &message);

// Shortens a public key for a log line: its first 12 characters.
QString keyPrefix(const QString &key);

// A value someone else chose (a frame's id or key) as a log line may show
// it: control characters, backslashes and anything outside printable ASCII
// escaped (\n, \xNN, \uNNNN), and cut to `maxLength` characters with "..."
// behind, so that it can neither forge a line nor flood the log.
QString loggable(const QString &value, qsizetype maxLength = 40);

// Tests install a sink to capture every line; passing an empty function
// restores the default (qDebug). Returns the previous sink.
using LogSink = std::function<void(const QString &line)>;
LogSink setLogSink(LogSink sink);

} // namespace corvane
