#pragma once

#include "protocol/WireMessage.h"

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvane::protocol {

// POST "/send/batch": one signed request carrying frames of one sender to
// several recipients (a group message, sealed once per member). The relay
// stores them all in one transaction and answers each one's result.

// The most frames one batch carries.
inline constexpr std::size_t kMaxBatchFrames = 256;
// The largest request body a relay takes (its default limit).
inline constexpr std::size_t kMaxRequestBodyBytes = 512 * 1024;

using BatchItem = std::variant<WireTextMessage, PreKeyMessage>;

// "messages": each a "/send" body of type "Message" or "PreKeyMessage".
struct SendBatchRequest {
    std::vector<BatchItem> messages;

    Json toJson() const;
    // Throws ProtocolError for an empty batch, more than kMaxBatchFrames
    // frames, or a frame of another type.
    static SendBatchRequest fromJson(const Json &json);
};

// One frame's result: "to", "id", "status" ("stored" or "refused") and, when
// refused, "error" (why) and "http_status" (what "/send" would have answered).
struct BatchResult {
    std::string to;
    std::string id;
    bool stored = false;
    std::optional<std::string> error{};
    int httpStatus = 200;

    Json toJson() const;
    static BatchResult fromJson(const Json &json);
};

// "status" "ok", "results" in the order of the request's frames.
struct SendBatchAnswer {
    std::vector<BatchResult> results;

    Json toJson() const;
    static SendBatchAnswer fromJson(const Json &json);
};

} // namespace corvane::protocol
