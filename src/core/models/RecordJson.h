#pragma once

#include <QDateTime>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace corvane {

using Json = nlohmann::ordered_json;

// Typed reads of one member of a persisted record. "Missing" and null are the
// same for optional members; a value of any other JSON type throws RecordError.
namespace recordjson {

const Json &requireObject(const Json &json, const char *record);

QString requiredText(const Json &object, const char *key);
std::optional<QString> optionalText(const Json &object, const char *key);
std::optional<int> optionalInt(const Json &object, const char *key);
bool boolOr(const Json &object, const char *key, bool fallback);
QDateTime requiredTime(const Json &object, const char *key);
std::optional<QDateTime> optionalTime(const Json &object, const char *key);

// Times are stored as whole milliseconds since the epoch and read back as
// local date-times; values beyond +-8.64e15 ms (the supported date range)
// are errors.
QDateTime timeFromMillis(qint64 millis, const char *key);

Json textOrNull(const std::optional<QString> &value);
Json intOrNull(const std::optional<int> &value);
Json timeOrNull(const std::optional<QDateTime> &value);
std::string utf8(const QString &text);

} // namespace recordjson
} // namespace corvane
