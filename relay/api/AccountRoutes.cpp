// Identities, pre-key bundles and groups.
#include "Clock.h"
#include "log/LogText.h"
#include "api/RelayApi.h"
#include "auth/KeyChecks.h"
#include "protocol/AccountBodies.h"
#include "protocol/Frames.h"
#include "protocol/RelayAnswers.h"
#include "protocol/RequestSignature.h"
#include "storage/StorageWorker.h"

#include <sodium.h>
#include <spdlog/spdlog.h>

namespace corvane::relay {

namespace asio = boost::asio;

namespace {

// What a registration's storage job found: a new user, the same keys again, an Ed25519 key added
// to a user that had none (upgraded), or the id bound to other keys (conflict); only conflict is
// refused.
enum class RegisterOutcome { created, unchanged, upgraded, conflict };

// Logs only the first 12 characters of a key, followed by "..."; a shorter key is kept whole, as
// substr stops at the end.
std::string keyPrefix(const std::string &key)
{
    return key.substr(0, 12) + "...";
}

// Refuses with 400 anything isKeyHex refuses, naming the body field in the message, e.g.
// "public_key" must be 32 bytes in hex.
void requireKey(const std::string &key, const char *name)
{
    if (!isKeyHex(key)) {
        throw ApiError(http::status::bad_request, std::string("\"") + name + "\" must be 32 bytes in hex");
    }
}

// An id is accepted only if it equals protocol::userIdOfKey of the X25519 key, so no one can claim
// an id with another key.
void requireUserIdOf(const std::string &userId, const std::string &x25519Key)
{
    if (userId != protocol::userIdOfKey(x25519Key)) {
        throw ApiError(http::status::bad_request, "user_id must be the first 8 characters of the X25519 key");
    }
}

} // namespace

// The body is checked in a fixed order: key format, then the id's tie to the key, then the signer
// header, then a signature or the registration limit, so a malformed body is refused before
// storage or limits are touched.
asio::awaitable<Response> RelayApi::registerUser(const Request &request, const std::string &address)
{
    auto body = protocol::RegisterRequest::fromJson(parseObjectBody(request));
    std::string userId = body.userId;
    std::string publicKey = body.publicKey;
    requireKey(publicKey, "public_key");
    requireUserIdOf(userId, publicKey);
    // The user header is optional here, but when present it must name the same user, or the
    // request is refused with 403.
    if (auto header = headerValue(request, protocol::kUserHeader); header && *header != userId) {
        throw ApiError(http::status::forbidden, "the request acts for another user than its signer");
    }
    // Registering again is how a client starts; an id bound to an identity
    // must sign it. A new id counts against the registration limits.
    auto known = co_await findUser(userId);
    // An id already bound to an Ed25519 key needs a signature by that key; with shared_ set, the
    // check is awaited on the shared path, otherwise it is done locally.
    if (known && known->ed25519PublicKey) {
        if (shared_) {
            co_await checkSharedSignature(request, *known->ed25519PublicKey);
        } else {
            checkSignature(request, *known->ed25519PublicKey);
        }
    } else if (!known) {
        co_await limitRegistration(address);
    }

    // The lookup is repeated inside the storage job, because the earlier findUser may be stale by
    // the time the job runs; insert and compare are decided in one storage step. A user created
    // here has no Ed25519 key.
    auto registration = [userId, publicKey](Storage &s) {
        auto existing = s.findUser(userId);
        if (!existing) {
            s.insertUser(UserRecord{userId, publicKey, std::nullopt, nowMs()});
            return RegisterOutcome::created;
        }
        // The same id with another X25519 key is a conflict; registering again with the same key
        // is unchanged and answered ok.
        return existing->x25519PublicKey == publicKey ? RegisterOutcome::unchanged : RegisterOutcome::conflict;
    };
    auto outcome = co_await storage_.run(registration);
    if (outcome == RegisterOutcome::conflict) {
        spdlog::warn("refused registration of user {} with another key ({})", loggable(userId), keyPrefix(publicKey));
        throw ApiError(http::status::conflict, "user id is registered with another key");
    }
    // Only a new user is logged; a repeated registration still answers ok.
    if (outcome == RegisterOutcome::created) {
        spdlog::info("registered user {} (x25519 {})", loggable(userId), keyPrefix(publicKey));
    }
    co_return jsonResponse(request, http::status::ok, okBody());
}

asio::awaitable<Response> RelayApi::registerIdentity(const Request &request, const std::string &address)
{
    auto body = protocol::IdentityRegistration::fromJson(parseObjectBody(request));
    std::string userId = body.userId;
    std::string x25519 = body.x25519PublicKey;
    std::string ed25519 = body.ed25519PublicKey;
    requireKey(x25519, "x25519_public_key");
    requireKey(ed25519, "ed25519_public_key");
    requireUserIdOf(userId, x25519);
    // Both keys must belong to one identity: isMontgomeryFormOf must accept the X25519 key as the
    // form of the Ed25519 key.
    if (!isMontgomeryFormOf(x25519, ed25519)) {
        throw ApiError(http::status::bad_request, "the X25519 key does not belong to the Ed25519 key");
    }
    if (auto header = headerValue(request, protocol::kUserHeader); header && *header != userId) {
        throw ApiError(http::status::forbidden, "the request acts for another user than its signer");
    }
    // Signed by the key being registered, whatever is stored so far.
    if (shared_) {
        co_await checkSharedSignature(request, ed25519);
    } else {
        checkSignature(request, ed25519);
    }
    // The registration limits count only ids not yet stored; an existing user adding its identity
    // does not count.
    if (!co_await findUser(userId)) {
        co_await limitRegistration(address);
    }

    // One storage step decides the outcome: a new id inserts both keys; a different stored X25519
    // key is a conflict; a missing stored Ed25519 key takes this one (upgraded); a stored Ed25519
    // key must match.
    auto registration = [userId, x25519, ed25519](Storage &s) {
        auto existing = s.findUser(userId);
        if (!existing) {
            s.insertUser(UserRecord{userId, x25519, ed25519, nowMs()});
            return RegisterOutcome::created;
        }
        if (existing->x25519PublicKey != x25519) {
            return RegisterOutcome::conflict;
        }
        if (!existing->ed25519PublicKey) {
            s.setEd25519Key(userId, ed25519);
            return RegisterOutcome::upgraded;
        }
        return *existing->ed25519PublicKey == ed25519 ? RegisterOutcome::unchanged : RegisterOutcome::conflict;
    };
    auto outcome = co_await storage_.run(registration);
    if (outcome == RegisterOutcome::conflict) {
        spdlog::warn("refused identity registration of user {} with other keys (x25519 {})", loggable(userId),
                     keyPrefix(x25519));
        throw ApiError(http::status::conflict, "user id is registered with other keys");
    }
    // Called for every accepted outcome, unchanged included; the record passed carries the current
    // time, not the stored creation time.
    rememberSignedUser(UserRecord{userId, x25519, ed25519, nowMs()});
    if (outcome != RegisterOutcome::unchanged) {
        spdlog::info("registered identity of user {} (x25519 {}, ed25519 {})", loggable(userId), keyPrefix(x25519),
                     keyPrefix(ed25519));
    }
    co_return jsonResponse(request, http::status::ok, okBody());
}

// Answers a user's keys without any signature check; the Ed25519 key is passed as stored, so it
// may be absent for a user registered only through registerUser.
asio::awaitable<Response> RelayApi::identity(const Request &request, const std::string &userId)
{
    auto record = co_await findUser(userId);
    if (!record) {
        throw ApiError(http::status::not_found, "unknown user");
    }
    const protocol::IdentityAnswer answer{record->userId, record->x25519PublicKey, record->ed25519PublicKey};
    co_return jsonResponse(request, http::status::ok, answer.toJson());
}

// The bundle is parsed and moved out of the body before authorize, so a malformed body is refused
// before the signature is checked; replacePreKeyBundle replaces the user's earlier bundle.
asio::awaitable<Response> RelayApi::uploadPreKeys(const Request &request)
{
    auto upload = protocol::PreKeyBundleUpload::fromJson(parseObjectBody(request));
    const std::string userId = upload.userId;
    PreKeyBundle bundle;
    bundle.identityKey = std::move(upload.identityKey);
    bundle.signedPreKey = std::move(upload.signedPreKey);
    bundle.signedPreKeySig = std::move(upload.signedPreKeySig);
    bundle.oneTimePreKeys = std::move(upload.oneTimePreKeys);

    co_await authorize(request, userId);
    // Counted before the bundle is moved into the job, after which it can no longer be read here.
    std::size_t count = bundle.oneTimePreKeys.size();
    auto replace = [userId, bundle = std::move(bundle)](Storage &s) { s.replacePreKeyBundle(userId, bundle); };
    co_await storage_.run(replace);
    spdlog::info("stored pre-key bundle of user {} ({} one-time pre-keys)", loggable(userId), count);
    co_return jsonResponse(request, http::status::ok, okBody());
}

asio::awaitable<Response> RelayApi::fetchPreKeys(const Request &request, const std::string &userId)
{
    // Each fetch hands out one of the user's one-time pre-keys: only signed,
    // registered users may fetch, at a limited pace.
    auto requester = headerValue(request, protocol::kUserHeader);
    if (!requester) {
        throw ApiError(http::status::unauthorized, "X-Corvane-User is missing");
    }
    // The requester, not the user whose bundle is fetched, is authorized and charged to the
    // bundleFetch bucket, so the pace limit is per requester.
    Actor actor = co_await authorize(request, *requester);
    const char *tooMany = "too many pre-key bundle fetches, slow down";
    if (shared_) {
        SharedLimits::Check check{{}, 0, {{SharedLimits::Bucket::bundleFetch, actor.userId}}};
        co_await checkShared(check, tooMany);
    } else {
        refuseWhenLimited(limits_.takeBundleFetch(actor.userId), tooMany);
    }
    auto take = [userId](Storage &s) { return s.takePreKeyBundle(userId); };
    auto bundle = co_await storage_.run(take);
    // A user with no stored bundle is answered 404, after the fetch has already counted against
    // the requester's limit.
    if (!bundle) {
        throw ApiError(http::status::not_found, "no pre-key bundle for this user");
    }
    const protocol::PreKeyBundleAnswer answer{userId, bundle->identityKey, bundle->signedPreKey,
                                              bundle->signedPreKeySig, bundle->oneTimePreKeys};
    co_return jsonResponse(request, http::status::ok, answer.toJson());
}

asio::awaitable<Response> RelayApi::createGroup(const Request &request)
{
    auto body = protocol::GroupCreateRequest::fromJson(parseObjectBody(request));
    std::string groupId = body.groupId;
    std::string creator = body.creatorUserId;
    // Only emptiness is checked here; a taken id is found by createGroup in storage and answered
    // 409.
    if (groupId.empty()) {
        throw ApiError(http::status::bad_request, "\"group_id\" must not be empty");
    }
    co_await authorize(request, creator);

    // Sixteen random bytes from libsodium, hex-encoded to 32 characters, become the admin mask,
    // which is returned to the creator in the answer.
    std::array<unsigned char, 16> mask{};
    randombytes_buf(mask.data(), mask.size());
    std::string adminMask = protocol::toHex(std::span<const std::uint8_t>(mask.data(), mask.size()));
    auto create = [groupId, creator, adminMask](Storage &s) {
        return s.createGroup(groupId, creator, adminMask, nowMs());
    };
    bool created = co_await storage_.run(create);
    // false means the id already exists: nothing is created, and the generated mask is dropped.
    if (!created) {
        throw ApiError(http::status::conflict, "group id is taken");
    }
    spdlog::info("group {} created by {}", loggable(groupId), loggable(creator));
    const protocol::GroupCreatedAnswer answer{groupId, adminMask};
    co_return jsonResponse(request, http::status::ok, answer.toJson());
}

} // namespace corvane::relay
