/*
 * Builds the relay's JSON and error responses on Boost.Beast messages and reads headers and query
 * parameters from request targets. Each errorResponse overload ends in jsonResponse, which copies
 * the request's HTTP version and keep-alive setting and sets the body length. The ApiError
 * overload also adds Retry-After and, for 401, a Date header. Query parsing splits on '&' and '='
 * and percent-decodes both names and values; '+' is left as it stands.
 */
#include "http/HttpTypes.h"

#include "protocol/Hex.h"

#include <ctime>

namespace corvane::relay {
namespace {

// The current UTC time in the fixed HTTP date form, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate()
{
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

std::string percentDecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' followed by two hex digits becomes that byte ("%2F" gives '/'); a '%' without two
        // valid digits after it is copied unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = protocol::hexDigit(text[i + 1]);
            int lo = protocol::hexDigit(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

} // namespace

Response jsonResponse(const Request &request, http::status status, const Json &body)
{
    Response response{status, request.version()};
    response.set(http::field::server, "corvane-relay");
    response.set(http::field::content_type, "application/json");
    response.keep_alive(request.keep_alive());
    // Compact output; invalid UTF-8 in strings is replaced rather than making dump throw.
    response.body() = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    response.prepare_payload();
    return response;
}

Response errorResponse(const Request &request, http::status status, std::string_view error)
{
    Json body = Json::object();
    body["status"] = "error";
    body["error"] = error;
    return jsonResponse(request, status, body);
}

Response errorResponse(const Request &request, const ApiError &error)
{
    Response response = errorResponse(request, error.status(), error.what());
    if (error.retryAfter()) {
        response.set(http::field::retry_after, std::to_string(*error.retryAfter()));
    }
    if (error.status() == http::status::unauthorized) {
        // The relay's clock, so that a client refused for its timestamp can
        // tell its user how far off its own clock is.
        response.set(http::field::date, httpDate());
    }
    return response;
}

Response errorResponse(unsigned version, http::status status, std::string_view error)
{
    // A minimal GET request is built only to carry the version, and both request and response ask
    // for the connection to close.
    Request request{http::verb::get, "/", version};
    request.keep_alive(false);
    Response response = errorResponse(request, status, error);
    response.keep_alive(false);
    return response;
}

std::optional<std::string> headerValue(const Request &request, std::string_view name)
{
    // Returns the first field with that name.
    auto it = request.find(boost::beast::string_view(name.data(), name.size()));
    if (it == request.end()) {
        return std::nullopt;
    }
    return std::string(it->value());
}

std::string_view pathOf(std::string_view target)
{
    return target.substr(0, target.find('?'));
}

std::optional<std::string> queryParameter(std::string_view target, std::string_view name)
{
    auto question = target.find('?');
    if (question == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        auto eq = pair.find('=');
        // The first pair whose decoded name matches wins; a pair without '=' gives an empty value.
        // For "?b=%20x&b=y" and name "b" the result is " x".
        if (percentDecode(pair.substr(0, eq)) == name) {
            return eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1));
        }
        if (amp == std::string_view::npos) {
            break;
        }
        query = query.substr(amp + 1);
    }
    return std::nullopt;
}

} // namespace corvane::relay
