/*
 * Implements the typed member reads and the null-writing helpers that the record serialisers build
 * on. Every read goes through member, which treats a missing key and a JSON null alike, and then
 * checks the JSON type, throwing RecordError with the key's name on a mismatch. Required reads are
 * the optional reads plus a throw when the value is absent. Times pass through integerOf and
 * timeFromMillis, so a stored time must be a whole number of milliseconds within the bounds.
 */
#include "models/RecordJson.h"

#include "models/RecordError.h"

#include <limits>

namespace corvane::recordjson {
namespace {

// 8.64e15 ms is exactly 100,000,000 days on either side of the epoch.
constexpr qint64 kMaxMillis = 8'640'000'000'000'000;

[[noreturn]] void wrongType(const char *key, const char *expected)
{
    throw RecordError(std::string("\"") + key + "\" must be " + expected);
}

// The member, or nullptr when it is missing or null.
const Json *member(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

qint64 integerOf(const Json &value, const char *key)
{
    // Unsigned is tested first because a value above the qint64 maximum cannot be read as int64:
    // 2^63, for example, is reported out of range rather than wrapped to a negative number.
    if (value.is_number_unsigned()) {
        const auto raw = value.get<std::uint64_t>();
        if (raw > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) {
            throw RecordError(std::string("\"") + key + "\" is out of range");
        }
        return static_cast<qint64>(raw);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    // Floating-point values, even 3.0, count as non-integers here and throw, as do strings and
    // booleans.
    wrongType(key, "an integer");
}

} // namespace

const Json &requireObject(const Json &json, const char *record)
{
    if (!json.is_object()) {
        throw RecordError(std::string(record) + " must be a JSON object");
    }
    return json;
}

QString requiredText(const Json &object, const char *key)
{
    // A null value counts as missing, so it reports "is required" rather than a type error.
    auto value = optionalText(object, key);
    if (!value) {
        throw RecordError(std::string("\"") + key + "\" is required");
    }
    return *value;
}

std::optional<QString> optionalText(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        wrongType(key, "a string");
    }
    return QString::fromStdString(value->get_ref<const std::string &>());
}

std::optional<int> optionalInt(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (!value) {
        return std::nullopt;
    }
    const qint64 number = integerOf(*value, key);
    // This narrows from qint64: 3,000,000,000 is a valid integer but throws here.
    if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) {
        throw RecordError(std::string("\"") + key + "\" is out of range");
    }
    return static_cast<int>(number);
}

bool boolOr(const Json &object, const char *key, bool fallback)
{
    const Json *value = member(object, key);
    if (!value) {
        return fallback;
    }
    if (!value->is_boolean()) {
        wrongType(key, "a boolean");
    }
    return value->get<bool>();
}

QDateTime requiredTime(const Json &object, const char *key)
{
    auto value = optionalTime(object, key);
    if (!value) {
        throw RecordError(std::string("\"") + key + "\" is required");
    }
    return *value;
}

std::optional<QDateTime> optionalTime(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (!value) {
        return std::nullopt;
    }
    return timeFromMillis(integerOf(*value, key), key);
}

QDateTime timeFromMillis(qint64 millis, const char *key)
{
    // The bounds are inclusive, so exactly plus or minus kMaxMillis is accepted.
    if (millis < -kMaxMillis || millis > kMaxMillis) {
        throw RecordError(std::string("\"") + key + "\" is outside the supported date range");
    }
    // Kept as an instant in UTC: reading the local zone for every record of a
    // long history costs more than the rest of the record; displays convert.
    return QDateTime::fromMSecsSinceEpoch(millis, Qt::UTC);
}

// Absent values are written as JSON null, which the optional readers accept back as missing.
Json textOrNull(const std::optional<QString> &value)
{
    return value ? Json(utf8(*value)) : Json(nullptr);
}

Json intOrNull(const std::optional<int> &value)
{
    return value ? Json(*value) : Json(nullptr);
}

// The instant is written as epoch milliseconds and its zone is dropped, so a local and a UTC
// QDateTime for the same moment store the same number.
Json timeOrNull(const std::optional<QDateTime> &value)
{
    return value ? Json(value->toMSecsSinceEpoch()) : Json(nullptr);
}

std::string utf8(const QString &text)
{
    // toStdString encodes as UTF-8, which matches the fromStdString decoding in optionalText.
    return text.toStdString();
}

} // namespace corvane::recordjson
