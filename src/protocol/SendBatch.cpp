/*
 * Converts the "/send/batch" request and its answer between structs and JSON. The request keeps
 * its frames as a variant and writes each one with that record's own toJson. Reading goes through
 * parseSendBody, so each frame is checked as a "/send" body would be, and the result is then
 * narrowed to the two types a batch allows. A per-frame result carries a refusal reason and an
 * HTTP status only when it was refused, and the answer's list is written and read by shared batch
 * helpers.
 */
#include "protocol/SendBatch.h"

#include "protocol/BatchResults.h"
#include "protocol/JsonMembers.h"
#include "protocol/ProtocolError.h"

namespace corvane::protocol {

Json SendBatchRequest::toJson() const
{
    Json list = Json::array();
    for (const BatchItem &item : messages) {
        // std::visit calls toJson on whichever alternative the item holds, so each frame keeps its
        // own "type" key.
        list.push_back(std::visit([](const auto &record) { return record.toJson(); }, item));
    }
    Json json = Json::object();
    json["messages"] = std::move(list);
    return json;
}

SendBatchRequest SendBatchRequest::fromJson(const Json &json)
{
    const Json &list = member(json, "messages");
    // An empty list, or a list of 257 frames or more, is refused before any frame is parsed.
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
        writeRefusal(json, error, httpStatus);
    }
    return json;
}

BatchResult BatchResult::fromJson(const Json &json)
{
    BatchResult result;
    result.to = textMember(json, "to");
    result.id = textMember(json, "id");
    const std::string status = textMember(json, "status");
    // Any other status text throws instead of counting as refused.
    if (status != "stored" && status != "refused") {
        throw ProtocolError("\"status\" must be \"stored\" or \"refused\"");
    }
    result.stored = status == "stored";
    if (!result.stored) {
        readRefusal(json, result.error, result.httpStatus);
    }
    return result;
}

Json SendBatchAnswer::toJson() const
{
    return batchAnswerJson(results);
}

SendBatchAnswer SendBatchAnswer::fromJson(const Json &json)
{
    return SendBatchAnswer{batchResultsFromJson<BatchResult>(json)};
}

} // namespace corvane::protocol
