#include "api/RelayApi.h"

#include "Clock.h"
#include "auth/KeyChecks.h"
#include "auth/SigningText.h"
#include "protocol/ProtocolError.h"
#include "protocol/RequestSignature.h"
#include "storage/StorageUnavailable.h"
#include "storage/StorageWorker.h"

#include <spdlog/spdlog.h>

#include <charconv>

namespace corvane::relay {

namespace asio = boost::asio;

RelayApi::RelayApi(const RelayConfig &config, StorageWorker &storage, Hub &hub)
    : config_(config), storage_(storage), hub_(hub), releases_(config.releasesDir),
      sendLimits_(config.sendRatePerSecond, config.sendBurst)
{
}

Json okBody()
{
    Json body = Json::object();
    body["status"] = "ok";
    return body;
}

Json parseObjectBody(const Request &request)
{
    Json body = Json::parse(request.body(), nullptr, false);
    if (body.is_discarded()) {
        throw ApiError(http::status::bad_request, "malformed JSON");
    }
    if (!body.is_object()) {
        throw ApiError(http::status::bad_request, "body must be a JSON object");
    }
    return body;
}

std::string requireText(const Json &body, const char *key)
{
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) {
        throw ApiError(http::status::bad_request, std::string("\"") + key + "\" must be a string");
    }
    return it->get<std::string>();
}

asio::awaitable<http::message_generator> RelayApi::handle(Request &request)
{
    std::string_view path = pathOf(request.target());
    if (request.method() == http::verb::get && (path == "/download/latest" || path == "/download/latest.sig")) {
        co_return download(request, path.ends_with(".sig"));
    }
    Response response;
    try {
        response = co_await route(request);
    } catch (const ApiError &e) {
        response = errorResponse(request, e.status(), e.what());
    } catch (const protocol::ProtocolError &e) {
        response = errorResponse(request, http::status::bad_request, e.what());
    } catch (const StorageUnavailable &e) {
        spdlog::warn("{} {}: storage unavailable", std::string(request.method_string()), std::string(path));
        response = errorResponse(request, http::status::service_unavailable, "storage unavailable, try again");
    } catch (const std::exception &e) {
        spdlog::error("{} {} failed: {}", std::string(request.method_string()), std::string(path), e.what());
        response = errorResponse(request, http::status::internal_server_error, "internal error");
    }
    co_return http::message_generator(std::move(response));
}

asio::awaitable<Response> RelayApi::route(const Request &request)
{
    const std::string path(pathOf(request.target()));
    const auto method = request.method();
    const bool get = method == http::verb::get;
    const bool post = method == http::verb::post;

    auto expect = [&](bool allowed) {
        if (!allowed) {
            throw ApiError(http::status::method_not_allowed, "method not allowed");
        }
    };
    auto tail = [&](std::string_view prefix) -> std::optional<std::string> {
        if (path.size() > prefix.size() && path.starts_with(prefix) &&
            path.find('/', prefix.size()) == std::string::npos) {
            return path.substr(prefix.size());
        }
        return std::nullopt;
    };

    if (path == "/health") {
        expect(get);
        co_return jsonResponse(request, http::status::ok, okBody());
    }
    if (path == "/register") {
        expect(post);
        co_return co_await registerUser(request);
    }
    if (path == "/register/identity") {
        expect(post);
        co_return co_await registerIdentity(request);
    }
    if (path == "/prekey/upload") {
        expect(post);
        co_return co_await uploadPreKeys(request);
    }
    if (path == "/send") {
        expect(post);
        co_return co_await send(request);
    }
    if (path == "/ack") {
        expect(post);
        co_return co_await ack(request);
    }
    if (path == "/group/create") {
        expect(post);
        co_return co_await createGroup(request);
    }
    if (path == "/version") {
        expect(get);
        co_return jsonResponse(request, http::status::ok, releases_.versionAnswer());
    }
    if (path == "/ws") {
        throw ApiError(http::status::upgrade_required, "WebSocket upgrade required");
    }
    if (auto userId = tail("/identity/")) {
        expect(get);
        co_return co_await identity(request, *userId);
    }
    if (auto userId = tail("/prekey/")) {
        expect(get);
        co_return co_await fetchPreKeys(request, *userId);
    }
    throw ApiError(http::status::not_found, "not found");
}

asio::awaitable<std::string> RelayApi::authorizeUpgrade(const Request &request)
{
    auto userId = queryParameter(request.target(), "user_id");
    if (!userId || userId->empty()) {
        throw ApiError(http::status::bad_request, "user_id is missing");
    }
    Actor actor = co_await authorize(request, *userId);
    co_return actor.userId;
}

asio::awaitable<RelayApi::Actor> RelayApi::authorize(const Request &request, const std::string &claimed)
{
    auto header = headerValue(request, protocol::kUserHeader);
    if (header && !claimed.empty() && *header != claimed) {
        throw ApiError(http::status::forbidden, "the request acts for another user than its signer");
    }
    std::string userId = header ? *header : claimed;
    if (userId.empty()) {
        throw ApiError(http::status::unauthorized, "X-Corvane-User is missing");
    }
    auto record = co_await findUser(userId);
    if (record && record->ed25519PublicKey) {
        checkSignature(request, *record->ed25519PublicKey);
    }
    co_return Actor{userId, record};
}

void RelayApi::checkSignature(const Request &request, const std::string &ed25519PublicKey) const
{
    auto timestamp = headerValue(request, protocol::kTimestampHeader);
    auto signature = headerValue(request, protocol::kSignatureHeader);
    if (!timestamp || !signature) {
        throw ApiError(http::status::unauthorized, "signature required");
    }
    std::int64_t sentMs = 0;
    auto [end, ec] = std::from_chars(timestamp->data(), timestamp->data() + timestamp->size(), sentMs);
    if (ec != std::errc() || end != timestamp->data() + timestamp->size()) {
        throw ApiError(http::status::unauthorized, "malformed X-Corvane-Timestamp");
    }
    std::int64_t age = nowMs() - sentMs;
    if (age > protocol::kSignatureWindowMs || age < -protocol::kSignatureWindowMs) {
        throw ApiError(http::status::unauthorized, "request timestamp is outside the 5-minute window");
    }
    std::string text = requestSigningText(request.method_string(), request.target(), *timestamp, request.body());
    if (!verifyEd25519(ed25519PublicKey, *signature, text)) {
        throw ApiError(http::status::unauthorized, "bad signature");
    }
}

asio::awaitable<std::optional<UserRecord>> RelayApi::findUser(const std::string &userId)
{
    if (auto cached = cachedSignedUser(userId)) {
        co_return cached;
    }
    auto lookup = [userId](Storage &s) { return s.findUser(userId); };
    auto record = co_await storage_.run(lookup);
    if (record && record->ed25519PublicKey) {
        rememberSignedUser(*record);
    }
    co_return record;
}

std::optional<UserRecord> RelayApi::cachedSignedUser(const std::string &userId)
{
    std::lock_guard lock(signedUsersMutex_);
    auto it = signedUsers_.find(userId);
    return it == signedUsers_.end() ? std::nullopt : std::optional(it->second);
}

void RelayApi::rememberSignedUser(const UserRecord &record)
{
    std::lock_guard lock(signedUsersMutex_);
    signedUsers_.insert_or_assign(record.userId, record);
}

void RelayApi::takeSendToken(const std::string &userId)
{
    std::lock_guard lock(sendLimitsMutex_);
    if (!sendLimits_.take(userId)) {
        throw ApiError(http::status::too_many_requests, "too many messages, slow down");
    }
}

} // namespace corvane::relay
