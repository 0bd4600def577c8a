#pragma once

#include "protocol/WireMessage.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace corvane::protocol {

// POST "/ack/batch": one signed request carrying several acknowledgements of
// the signing user (each what "/ack" takes). The relay settles them all in one
// transaction and answers each one's outcome, in the order of the request.

// The most acknowledgements one batch carries.
inline constexpr std::size_t kMaxAckBatchItems = 256;
// The largest body the batch route takes.
inline constexpr std::size_t kMaxAckBatchBodyBytes = 128 * 1024;

// "acks": each an "/ack" body ("message_id", "receipt_type", "sender_pk").
struct AckBatchRequest {
    std::vector<AckRequest> acks;

    Json toJson() const;
    // Throws ProtocolError for an empty batch, more than kMaxAckBatchItems
    // items, or an item "/ack" would refuse.
    static AckBatchRequest fromJson(const Json &json);
};

// One acknowledgement's outcome: "message_id", "sender_pk", "status"
// ("acknowledged", "repeated" or "refused") and, when refused, "error" (why)
// and "http_status" (what "/ack" would have answered).
struct AckBatchResult {
    enum class Outcome { acknowledged, repeated, refused };

    std::string messageId;
    std::string senderUserId;
    Outcome outcome = Outcome::acknowledged;
    std::optional<std::string> error{};
    int httpStatus = 200;

    Json toJson() const;
    static AckBatchResult fromJson(const Json &json);
};

// "status" "ok", "results" in the order of the request's acknowledgements.
struct AckBatchAnswer {
    std::vector<AckBatchResult> results;

    Json toJson() const;
    static AckBatchAnswer fromJson(const Json &json);
};

} // namespace corvane::protocol
