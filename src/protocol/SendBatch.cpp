#include "protocol/SendBatch.h"

#include "protocol/JsonMembers.h"
#include "protocol/ProtocolError.h"

namespace corvane::protocol {

Json SendBatchRequest::toJson() const
{
    Json list = Json::array();
    for (const BatchItem &item : messages) {
        list.push_back(std::visit([](const auto &record) { return record.toJson(); }, item));
    }
    Json json = Json::object();
    json["messages"] = std::move(list);
    return json;
}

SendBatchRequest SendBatchRequest::fromJson(const Json &json)
{
    const Json &list = member(json, "messages");
    if (!list.is_array() || list.empty() || list.size() > kMaxBatchFrames) {
        throw ProtocolError("\"messages\" must be an array of 1 to " + std::to_string(kMaxBatchFrames) + " frames");
    }
    SendBatchRequest request;
    for (const Json &each : list) {
        SendBody body = parseSendBody(each);
        if (auto *text = std::get_if<WireTextMessage>(&body)) {
            request.messages.emplace_back(std::move(*text));
        } else if (auto *preKey = std::get_if<PreKeyMessage>(&body)) {
            request.messages.emplace_back(std::move(*preKey));
        } else {
            throw ProtocolError("a batch carries only \"Message\" and \"PreKeyMessage\" frames");
        }
    }
    return request;
}

Json BatchResult::toJson() const
{
    Json json = Json::object();
    json["to"] = to;
    json["id"] = id;
    json["status"] = stored ? "stored" : "refused";
    if (!stored) {
        json["error"] = error.value_or(std::string());
        json["http_status"] = httpStatus;
    }
    return json;
}

BatchResult BatchResult::fromJson(const Json &json)
{
    BatchResult result;
    result.to = textMember(json, "to");
    result.id = textMember(json, "id");
    const std::string status = textMember(json, "status");
    if (status != "stored" && status != "refused") {
        throw ProtocolError("\"status\" must be \"stored\" or \"refused\"");
    }
    result.stored = status == "stored";
    if (!result.stored) {
        result.error = textMember(json, "error");
        const Json &code = member(json, "http_status");
        if (!code.is_number_integer()) {
            throw ProtocolError("\"http_status\" must be a whole number");
        }
        result.httpStatus = code.get<int>();
    }
    return result;
}

Json SendBatchAnswer::toJson() const
{
    Json json = Json::object();
    json["status"] = "ok";
    Json list = Json::array();
    for (const BatchResult &each : results) {
        list.push_back(each.toJson());
    }
    json["results"] = std::move(list);
    return json;
}

SendBatchAnswer SendBatchAnswer::fromJson(const Json &json)
{
    const Json &list = member(json, "results");
    if (!list.is_array()) {
        throw ProtocolError("\"results\" must be an array");
    }
    SendBatchAnswer answer;
    for (const Json &each : list) {
        answer.results.push_back(BatchResult::fromJson(each));
    }
    return answer;
}

} // namespace corvane::protocol
