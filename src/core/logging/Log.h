#pragma once

#include <QString>

#include <functional>

namespace corvane {

// Writes one "[Component] message" line to the process's debug output.
// Never pass a secret, a recovery word, a password or a message text.
void log(const QString &component, const QString &message);

// Shortens a public key for a log line: its first 12 characters.
QString keyPrefix(const QString &key);

// Tests install a sink to capture every line; passing an empty function
// restores the default (qDebug). Returns the previous sink.
using LogSink = std::function<void(const QString &line)>;
LogSink setLogSink(LogSink sink);

} // namespace corvane
