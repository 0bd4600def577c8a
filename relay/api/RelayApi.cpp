/*
 * Serves the relay's HTTP API. handle charges the per-address limit, route dispatches by path and
 * method to one handler, and every thrown error is turned into a JSON error answer that is counted
 * in metrics. Handlers call authorize, which works out the acting user from the X-Corvane-User
 * header or the body. It then loads that user's record through a cache of users bound to an
 * Ed25519 key, verifies the timestamped signature, records the signature against replays and
 * charges the user's limit. The replay cache and limits live in this object, or in SharedLimits
 * when shared_ is set. WebSocket upgrades use the same authorization plus a one-use challenge from
 * upgradeChallenge.
 */
#include "api/RelayApi.h"
#include "log/LogText.h"

#include "Clock.h"
#include "metrics/Metrics.h"
#include "auth/KeyChecks.h"
#include "auth/SigningText.h"
#include "protocol/ProtocolError.h"
#include "protocol/RequestSignature.h"
#include "protocol/Routes.h"
#include "storage/StorageUnavailable.h"
#include "storage/StorageWorker.h"

#include <spdlog/spdlog.h>

#include <charconv>

namespace corvane::relay {

namespace asio = boost::asio;

namespace {

// Challenges for the WebSocket upgrade live a minute; a user holds four at most.
constexpr std::int64_t kChallengeLifetimeMs = 60 * 1000;
// Passed to UpgradeChallenges alongside the lifetime; when issue yields no challenge,
// upgradeChallenge answers 503 with a 5-second Retry-After.
constexpr std::size_t kChallengesPerUser = 4;
constexpr std::size_t kChallengeCapacity = 100000;

} // namespace

// Only a reference to config is kept, so it must outlive the RelayApi. limits_ and replays_ are
// built even with shared_ set, but then the shown request paths consult SharedLimits instead.
RelayApi::RelayApi(const RelayConfig &config, StorageWorker &storage, Hub &hub, SharedLimits *shared,
                   Metrics *metrics)
    : config_(config), storage_(storage), hub_(hub), releases_(config.releasesDir), limits_(config),
      replays_(config.replayCacheEntries), shared_(shared), metrics_(metrics),
      challenges_(kChallengeLifetimeMs, kChallengesPerUser, kChallengeCapacity)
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
    // With exceptions off, bad JSON comes back as a discarded value rather than a throw. Valid
    // JSON that is not an object, such as [1,2], is refused separately.
    Json body = Json::parse(request.body(), nullptr, false);
    if (body.is_discarded()) {
        throw ApiError(http::status::bad_request, "malformed JSON");
    }
    if (!body.is_object()) {
        throw ApiError(http::status::bad_request, "body must be a JSON object");
    }
    return body;
}

// A missing key or a non-string value such as 5 gives 400 naming the key; an empty string is
// accepted and left to callers.
std::string requireText(const Json &body, const char *key)
{
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) {
        throw ApiError(http::status::bad_request, std::string("\"") + key + "\" must be a string");
    }
    return it->get<std::string>();
}

// The address limit is taken before the path is looked at, so even unknown paths and downloads use
// up the address's budget.
asio::awaitable<http::message_generator> RelayApi::handle(Request &request, const std::string &address)
{
    std::string_view path = pathOf(request.target());
    Response response;
    try {
        if (shared_) {
            co_await limitAddress(address);
        } else {
            refuseWhenLimited(limits_.takeRequest(address), "too many requests from this address, slow down");
        }
        // The download is returned directly, still inside the try so its errors are mapped, but it
        // is not counted in metrics.
        if (request.method() == http::verb::get && path == protocol::route::kDownloadLatest) {
            co_return download(request);
        }
        // The catch order matters: an ApiError keeps its own status, a ProtocolError gives 400,
        // and StorageError gives 507 when full or 503 otherwise, both with Retry-After 30.
        // StorageUnavailable gives 503, and anything else gives 500, whose text reaches only the
        // log.
        response = co_await route(request, address);
    } catch (const ApiError &e) {
        response = errorResponse(request, e);
    } catch (const protocol::ProtocolError &e) {
        response = errorResponse(request, http::status::bad_request, e.what());
    } catch (const StorageError &e) {
        // Nothing of the request was stored; the client may try again later.
        const bool full = e.kind() == StorageError::Kind::full;
        spdlog::error("{} {} not stored: {}", loggable(request.method_string()), loggable(path),
                      loggableError(e.what()));
        response = errorResponse(request, full ? http::status::insufficient_storage : http::status::service_unavailable,
                                 full ? "the relay's storage is full" : "the relay's storage is unavailable");
        response.set(http::field::retry_after, "30");
    } catch (const StorageUnavailable &e) {
        spdlog::warn("{} {}: storage unavailable", loggable(request.method_string()), loggable(path));
        response = errorResponse(request, http::status::service_unavailable, "storage unavailable, try again");
    } catch (const std::exception &e) {
        spdlog::error("{} {} failed: {}", loggable(request.method_string()), loggable(path),
                      loggableError(e.what()));
        response = errorResponse(request, http::status::internal_server_error, "internal error");
    }
    // Counted for every outcome that reaches here, errors included, by path and status code.
    if (metrics_) {
        metrics_->countRequest(path, response.result_int());
    }
    co_return http::message_generator(std::move(response));
}

asio::awaitable<Response> RelayApi::route(const Request &request, const std::string &address)
{
    const std::string path(pathOf(request.target()));
    const auto method = request.method();
    const bool get = method == http::verb::get;
    const bool post = method == http::verb::post;

    // A known path with the wrong method gets 405, not 404.
    auto expect = [&](bool allowed) {
        if (!allowed) {
            throw ApiError(http::status::method_not_allowed, "method not allowed");
        }
    };
    // For a prefix "/p/", the path "/p/abc" gives "abc", while "/p/" (nothing after it) and
    // "/p/a/b" (a further slash) give nothing, so they fall through to 404.
    auto tail = [&](std::string_view prefix) -> std::optional<std::string> {
        if (path.size() > prefix.size() && path.starts_with(prefix) &&
            path.find('/', prefix.size()) == std::string::npos) {
            return path.substr(prefix.size());
        }
        return std::nullopt;
    };

    if (path == protocol::route::kHealth) {
        expect(get);
        co_return jsonResponse(request, http::status::ok, okBody());
    }
    if (path == protocol::route::kRegister) {
        expect(post);
        co_return co_await registerUser(request, address);
    }
    if (path == protocol::route::kRegisterIdentity) {
        expect(post);
        co_return co_await registerIdentity(request, address);
    }
    if (path == protocol::route::kPreKeyUpload) {
        expect(post);
        co_return co_await uploadPreKeys(request);
    }
    if (path == protocol::route::kSend) {
        expect(post);
        co_return co_await send(request);
    }
    if (path == protocol::route::kSendBatch) {
        expect(post);
        co_return co_await sendBatch(request);
    }
    if (path == protocol::route::kAck) {
        expect(post);
        co_return co_await ack(request);
    }
    if (path == protocol::route::kAckBatch) {
        expect(post);
        co_return co_await ackBatch(request);
    }
    if (path == protocol::route::kAckReceipt) {
        expect(post);
        co_return co_await ackReceipt(request);
    }
    if (path == protocol::route::kGroupCreate) {
        expect(post);
        co_return co_await createGroup(request);
    }
    if (path == protocol::route::kVersion) {
        expect(get);
        co_return jsonResponse(request, http::status::ok, releases_.versionAnswer());
    }
    if (path == protocol::route::kWebSocketChallenge) {
        expect(get);
        co_return co_await upgradeChallenge(request);
    }
    // A plain HTTP request to the WebSocket path gets 426.
    if (path == protocol::route::kWebSocket) {
        throw ApiError(http::status::upgrade_required, "WebSocket upgrade required");
    }
    if (auto userId = tail(protocol::route::kIdentityPrefix)) {
        expect(get);
        co_return co_await identity(request, *userId);
    }
    // The pre-key status prefix is tried before the plain pre-key prefix.
    if (auto userId = tail(protocol::route::kPreKeyStatusPrefix)) {
        expect(get);
        co_return co_await preKeyStatus(request, *userId);
    }
    if (auto userId = tail(protocol::route::kPreKeyPrefix)) {
        expect(get);
        co_return co_await fetchPreKeys(request, *userId);
    }
    throw ApiError(http::status::not_found, "not found");
}

// Upgrades do not pass through handle, so the address limit is taken here too; errors propagate to
// the caller.
asio::awaitable<std::string> RelayApi::authorizeUpgrade(const Request &request, const std::string &address)
{
    if (shared_) {
        co_await limitAddress(address);
    } else {
        refuseWhenLimited(limits_.takeRequest(address), "too many requests from this address, slow down");
    }
    auto userId = queryParameter(request.target(), "user_id");
    if (!userId || userId->empty()) {
        throw ApiError(http::status::bad_request, "user_id is missing");
    }
    Actor actor = co_await authorize(request, *userId);
    // The challenge is taken only after authorize succeeded, so a request with a bad signature
    // cannot use up a user's challenge.
    auto challenge = queryParameter(request.target(), "challenge");
    if (!challenge || challenge->empty()) {
        throw ApiError(http::status::unauthorized, "challenge required: GET /ws/challenge first");
    }
    if (!challenges_.take(actor.userId, *challenge, nowMs())) {
        throw ApiError(http::status::unauthorized, "unknown, used or expired challenge");
    }
    co_return actor.userId;
}

asio::awaitable<Response> RelayApi::upgradeChallenge(const Request &request)
{
    // Unlike most routes, there is no body to name the user, so the header is required.
    auto header = headerValue(request, protocol::kUserHeader);
    if (!header) {
        throw ApiError(http::status::unauthorized, "X-Corvane-User is missing");
    }
    Actor actor = co_await authorize(request, *header);
    auto challenge = challenges_.issue(actor.userId, nowMs());
    if (!challenge) {
        throw ApiError(http::status::service_unavailable, "too many open challenges, try again", 5);
    }
    Json body = okBody();
    body["challenge"] = *challenge;
    co_return jsonResponse(request, http::status::ok, body);
}

asio::awaitable<RelayApi::Actor> RelayApi::authorize(const Request &request, const std::string &claimed)
{
    auto header = headerValue(request, protocol::kUserHeader);
    // Cases: header "a" with claimed "b" gives 403; header "a" with claimed "" acts for "a"; no
    // header with claimed "" gives 401.
    if (header && !claimed.empty() && *header != claimed) {
        throw ApiError(http::status::forbidden, "the request acts for another user than its signer");
    }
    std::string userId = header ? *header : claimed;
    if (userId.empty()) {
        throw ApiError(http::status::unauthorized, "X-Corvane-User is missing");
    }
    auto record = co_await findUser(userId);
    if (!record) {
        throw ApiError(http::status::forbidden, "unknown user");
    }
    // A known user with no Ed25519 key gets 403 rather than 401, since no signature could be
    // checked.
    if (!record->ed25519PublicKey) {
        throw ApiError(http::status::forbidden, "no identity bound to this user id: POST /register/identity first");
    }
    if (shared_) {
        // The user's limit is charged only after the signature verified, so unsigned or forged
        // requests cannot drain another user's budget.
        co_await checkSharedSignature(request, *record->ed25519PublicKey, &userId);
    } else {
        checkSignature(request, *record->ed25519PublicKey, &userId);
    }
    // The record travels with the Actor, so handlers read keys without a second lookup.
    co_return Actor{userId, record};
}

void RelayApi::checkSignature(const Request &request, const std::string &ed25519PublicKey,
                              const std::string *limitedUser)
{
    const std::int64_t sentMs = verifySignature(request, ed25519PublicKey);
    const auto signature = *headerValue(request, protocol::kSignatureHeader);
    // The signature is remembered until its timestamp leaves the window; after that,
    // verifySignature refuses it anyway, so the cache need not hold it longer.
    switch (replays_.remember(signature, sentMs + protocol::kSignatureWindowMs, nowMs())) {
    case ReplayCache::Outcome::fresh:
        break;
    case ReplayCache::Outcome::replayed:
        throw ApiError(http::status::unauthorized, "this signed request was already received");
    case ReplayCache::Outcome::full:
        spdlog::warn("replay cache full: signed requests are refused until entries expire");
        throw ApiError(http::status::service_unavailable, "too many signed requests, try again", 10);
    }
    // Charged only for a fresh signature, so a replayed request does not use up the user's limit.
    if (limitedUser) {
        refuseWhenLimited(limits_.takeUser(*limitedUser), "too many requests, slow down");
    }
}

asio::awaitable<void> RelayApi::checkSharedSignature(const Request &request, const std::string &ed25519PublicKey,
                                                     const std::string *limitedUser)
{
    const std::int64_t sentMs = verifySignature(request, ed25519PublicKey);
    // One check carries both the replay entry and the user bucket, so the shared store settles
    // them together.
    SharedLimits::Check check{std::string(*headerValue(request, protocol::kSignatureHeader)),
                              sentMs + protocol::kSignatureWindowMs,
                              {}};
    if (limitedUser) {
        check.takes.push_back({SharedLimits::Bucket::user, *limitedUser});
    }
    co_await checkShared(check, "too many requests, slow down");
}

asio::awaitable<void> RelayApi::checkShared(const SharedLimits::Check &check, const char *what)
{
    SharedLimits::Verdict verdict = co_await shared_->check(check);
    // A replay is refused with 401 before any bucket verdict is considered.
    if (verdict.replayed) {
        throw ApiError(http::status::unauthorized, "this signed request was already received");
    }
    refuseWhenLimited(verdict.retryAfter, what);
}

asio::awaitable<void> RelayApi::limitAddress(const std::string &address)
{
    // The check carries no signature and a zero expiry, only the address bucket keyed by
    // RateLimits::addressKey.
    SharedLimits::Check check{{}, 0, {{SharedLimits::Bucket::address, RateLimits::addressKey(address)}}};
    co_await checkShared(check, "too many requests from this address, slow down");
}

asio::awaitable<void> RelayApi::limitRegistration(const std::string &address)
{
    const char *what = "too many new registrations, try again later";
    if (!shared_) {
        refuseWhenLimited(limits_.takeRegistration(address), what);
        co_return;
    }
    // Two buckets are taken: one per address and one for all registrations, with an empty key.
    SharedLimits::Check check{{},
                              0,
                              {{SharedLimits::Bucket::registrationByAddress, RateLimits::addressKey(address)},
                               {SharedLimits::Bucket::registrations, {}}}};
    co_await checkShared(check, what);
}

std::int64_t RelayApi::verifySignature(const Request &request, const std::string &ed25519PublicKey)
{
    auto timestamp = headerValue(request, protocol::kTimestampHeader);
    auto signature = headerValue(request, protocol::kSignatureHeader);
    if (!timestamp || !signature) {
        throw ApiError(http::status::unauthorized, "signature required");
    }
    std::int64_t sentMs = 0;
    // The whole header must be decimal digits: "17x" or an out-of-range value gives 401.
    auto [end, ec] = std::from_chars(timestamp->data(), timestamp->data() + timestamp->size(), sentMs);
    if (ec != std::errc() || end != timestamp->data() + timestamp->size()) {
        throw ApiError(http::status::unauthorized, "malformed X-Corvane-Timestamp");
    }
    const std::int64_t now = nowMs();
    std::int64_t age = now - sentMs;
    // The window applies in both directions, so clocks slightly ahead of the relay are accepted
    // too.
    if (age > protocol::kSignatureWindowMs || age < -protocol::kSignatureWindowMs) {
        throw ApiError(http::status::unauthorized, "request timestamp is outside the 5-minute window");
    }
    // The signed text covers the method, the full target including its query, the timestamp and
    // the body, so changing any of them breaks the signature.
    std::string text = requestSigningText(request.method_string(), request.target(), *timestamp, request.body());
    if (!verifyEd25519(ed25519PublicKey, *signature, text)) {
        throw ApiError(http::status::unauthorized, "bad signature");
    }
    return sentMs;
}

// Only users with a key are cached, since their keys never change; a user without one is read from
// storage every time, so a later identity binding is seen.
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
    // Requests run on several network threads at once, so the map is locked.
    std::lock_guard lock(signedUsersMutex_);
    auto it = signedUsers_.find(userId);
    // A copy is returned, so the caller holds nothing in the map after the lock is released.
    return it == signedUsers_.end() ? std::nullopt : std::optional(it->second);
}

void RelayApi::rememberSignedUser(const UserRecord &record)
{
    std::lock_guard lock(signedUsersMutex_);
    // Two concurrent lookups of the same user may both store it; the later one simply replaces the
    // same data.
    signedUsers_.insert_or_assign(record.userId, record);
}

void RelayApi::refuseWhenLimited(std::optional<int> wait, const char *what)
{
    // The wait, in seconds, goes out as the Retry-After of the 429.
    if (wait) {
        throw ApiError(http::status::too_many_requests, what, *wait);
    }
}

} // namespace corvane::relay
