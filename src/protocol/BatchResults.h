#pragma once

#include "protocol/JsonMembers.h"
#include "protocol/ProtocolError.h"

#include <optional>
#include <string>
#include <vector>

namespace corvane::protocol {

// What the batch routes answer: "status" "ok" and "results", one per item of
// the request, in its order; a refused item says why ("error") and what its
// route for one item would have answered ("http_status").

template <typename Result>
Json batchAnswerJson(const std::vector<Result> &results)
{
    Json list = Json::array();
    for (const Result &each : results) {
        list.push_back(each.toJson());
    }
    Json json = Json::object();
    json["status"] = "ok";
    json["results"] = std::move(list);
    return json;
}

template <typename Result>
std::vector<Result> batchResultsFromJson(const Json &json)
{
    const Json &list = member(json, "results");
    if (!list.is_array()) {
        throw ProtocolError("\"results\" must be an array");
    }
    std::vector<Result> results;
    results.reserve(list.size());
    for (const Json &each : list) {
        results.push_back(Result::fromJson(each));
    }
    return results;
}

inline void writeRefusal(Json &json, const std::optional<std::string> &error, int httpStatus)
{
    json["error"] = error.value_or(std::string());
    json["http_status"] = httpStatus;
}

inline void readRefusal(const Json &json, std::optional<std::string> &error, int &httpStatus)
{
    error = textMember(json, "error");
    const Json &code = member(json, "http_status");
    if (!code.is_number_integer()) {
        throw ProtocolError("\"http_status\" must be a whole number");
    }
    httpStatus = code.get<int>();
}

} // namespace corvane::protocol
