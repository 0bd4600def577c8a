/*
 * Converts the batch acknowledgement route's request, per-item results and answer to and from
 * JSON. The request checks the batch size and each item's shape before handing items to
 * AckRequest's own conversion. Results map their outcome through one name table in both
 * directions. The answer reuses the shared batch helpers for the "status" and "results" wrapping.
 */
#include "protocol/AckBatch.h"

#include "protocol/BatchResults.h"
#include "protocol/JsonMembers.h"
#include "protocol/ProtocolError.h"

#include <array>
#include <utility>

namespace corvane::protocol {
namespace {

// Both toJson and fromJson walk this one table, so a name added here is written and accepted
// alike.
constexpr std::array<std::pair<AckBatchResult::Outcome, const char *>, 3> kOutcomes{{
    {AckBatchResult::Outcome::acknowledged, "acknowledged"},
    {AckBatchResult::Outcome::repeated, "repeated"},
    {AckBatchResult::Outcome::refused, "refused"},
}};

} // namespace

Json AckBatchRequest::toJson() const
{
    Json list = Json::array();
    for (const AckRequest &ack : acks) {
        list.push_back(ack.toJson());
    }
    Json json = Json::object();
    json["acks"] = std::move(list);
    return json;
}

AckBatchRequest AckBatchRequest::fromJson(const Json &json)
{
    const Json &list = member(json, "acks");
    // Example: an "acks" with 0 or 257 items throws before any item is read; 1 to 256 items go on
    // to the per-item checks.
    if (!list.is_array() || list.empty() || list.size() > kMaxAckBatchItems) {
        throw ProtocolError("\"acks\" must be an array of 1 to " + std::to_string(kMaxAckBatchItems) +
                            " acknowledgements");
    }
    AckBatchRequest request;
    request.acks.reserve(list.size());
    for (const Json &each : list) {
        if (!each.is_object()) {
            throw ProtocolError("each acknowledgement must be an object");
        }
        request.acks.push_back(AckRequest::fromJson(each));
    }
    return request;
}

Json AckBatchResult::toJson() const
{
    Json json = Json::object();
    json["message_id"] = messageId;
    json["sender_pk"] = senderUserId;
    // Only a refused outcome adds "error" and "http_status"; an unset error is written as an empty
    // string.
    for (const auto &[value, name] : kOutcomes) {
        if (value == outcome) {
            json["status"] = name;
        }
    }
    if (outcome == Outcome::refused) {
        writeRefusal(json, error, httpStatus);
    }
    return json;
}

AckBatchResult AckBatchResult::fromJson(const Json &json)
{
    AckBatchResult result;
    result.messageId = textMember(json, "message_id");
    result.senderUserId = textMember(json, "sender_pk");
    const std::string status = textMember(json, "status");
    bool known = false;
    for (const auto &[value, name] : kOutcomes) {
        if (status == name) {
            result.outcome = value;
            known = true;
        }
    }
    // Matching is exact and case-sensitive, so "Refused" is unknown and throws.
    if (!known) {
        throw ProtocolError("\"status\" must be \"acknowledged\", \"repeated\" or \"refused\"");
    }
    // For other outcomes the error stays unset and httpStatus keeps its default of 200, whatever
    // the JSON holds.
    if (result.outcome == Outcome::refused) {
        readRefusal(json, result.error, result.httpStatus);
    }
    return result;
}

Json AckBatchAnswer::toJson() const
{
    return batchAnswerJson(results);
}

AckBatchAnswer AckBatchAnswer::fromJson(const Json &json)
{
    // Each item is read by AckBatchResult::fromJson, so a single malformed result fails the whole
    // answer.
    return AckBatchAnswer{batchResultsFromJson<AckBatchResult>(json)};
}

} // namespace corvane::protocol
