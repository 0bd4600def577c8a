#pragma once

#include "protocol/WireMessage.h"

#include <boost/beast/http.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::relay {

namespace http = boost::beast::http;
using Json = protocol::Json;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// A refusal with its HTTP status; the answer is {"status":"error","error":…}.
class ApiError : public std::runtime_error {
public:
    ApiError(http::status status, const std::string &message, std::optional<int> retryAfterSeconds = std::nullopt)
        : std::runtime_error(message), status_(status), retryAfter_(retryAfterSeconds)
    {
    }
    http::status status() const { return status_; }
    // Seconds for a Retry-After header (limits, storage trouble).
    std::optional<int> retryAfter() const { return retryAfter_; }

private:
    http::status status_;
    std::optional<int> retryAfter_;
};

Response jsonResponse(const Request &request, http::status status, const Json &body);
Response errorResponse(const Request &request, http::status status, std::string_view error);
Response errorResponse(const Request &request, const ApiError &error);
// An error answer for a request that could not be read at all.
Response errorResponse(unsigned version, http::status status, std::string_view error);

// The header's value, nothing when absent.
std::optional<std::string> headerValue(const Request &request, std::string_view name);

// The request target without its query, and the value of one query parameter.
std::string_view pathOf(std::string_view target);
std::optional<std::string> queryParameter(std::string_view target, std::string_view name);

} // namespace corvane::relay
