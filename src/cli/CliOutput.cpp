/*
 * Writes whole lines to stdout or stderr as UTF-8 and flushes each one, so a reader sees every
 * line at once.
 */
#include "CliOutput.h"

#include <cstdio>

namespace corvane::cli {

void printLine(const QString &line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void printJson(const nlohmann::ordered_json &value)
{
    // Compact, with non-ASCII kept as UTF-8 and bad UTF-8 replaced rather than thrown on.
    printLine(QString::fromStdString(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
}

void printError(const QString &line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

} // namespace corvane::cli
