#pragma once

#include <QString>

#include <nlohmann/json.hpp>

namespace corvane::cli {

// One line on standard output, UTF-8, flushed at once (scripts read it live).
void printLine(const QString &line);
void printJson(const nlohmann::ordered_json &value);
// One line on standard error.
void printError(const QString &line);

} // namespace corvane::cli
