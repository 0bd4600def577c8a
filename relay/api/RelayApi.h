#pragma once

#include "RelayConfig.h"
#include "http/HttpTypes.h"
#include "auth/ReplayCache.h"
#include "auth/UpgradeChallenges.h"
#include "limits/RateLimits.h"
#include "limits/SharedLimits.h"
#include "releases/ReleaseCatalog.h"
#include "storage/Storage.h"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message_generator.hpp>

#include <mutex>
#include <string>
#include <unordered_map>

namespace corvane::relay {

class Hub;
class Metrics;
class StorageWorker;

// The HTTP API: one answer per request, JSON with "status" "ok" or
// "status" "error" and an "error" text. Requests are handled on every network
// thread at once; the caches and limits shared between them are locked.
class RelayApi {
public:
    // `shared` (several nodes on one PostgreSQL store): the replay cache and
    // the request limits live in the database; without it, in memory here.
    // `metrics`, when given, counts requests and the frames they store.
    RelayApi(const RelayConfig &config, StorageWorker &storage, Hub &hub, SharedLimits *shared = nullptr,
             Metrics *metrics = nullptr);

    // Coroutines here take their arguments by reference: the caller keeps
    // them alive while it awaits (by-value arguments of a coroutine called
    // inside a co_await expression are not reliably kept by GCC 12).
    // `address` is the client's IP address, for the limits kept per address.
    boost::asio::awaitable<http::message_generator> handle(Request &request, const std::string &address);

    // The user a WebSocket upgrade ("/ws?user_id=…&challenge=…") is for, once
    // its signature checks out and it takes its challenge. Throws ApiError.
    boost::asio::awaitable<std::string> authorizeUpgrade(const Request &request, const std::string &address);

private:
    struct Actor {
        std::string userId;
        std::optional<UserRecord> record;
    };

    boost::asio::awaitable<Response> route(const Request &request, const std::string &address);

    boost::asio::awaitable<Response> registerUser(const Request &request, const std::string &address);
    boost::asio::awaitable<Response> registerIdentity(const Request &request, const std::string &address);
    boost::asio::awaitable<Response> upgradeChallenge(const Request &request);
    boost::asio::awaitable<Response> identity(const Request &request, const std::string &userId);
    boost::asio::awaitable<Response> uploadPreKeys(const Request &request);
    boost::asio::awaitable<Response> fetchPreKeys(const Request &request, const std::string &userId);
    struct PreparedSend;
    struct PreparedAck;
    // Read the body and make the frame.
    static PreparedSend prepareSend(const Request &request, std::int64_t receivedMs);
    static PreparedAck prepareAck(const Request &request);

    boost::asio::awaitable<Response> send(const Request &request);
    // Frames of one sender to several recipients, stored in one transaction.
    boost::asio::awaitable<Response> sendBatch(const Request &request);
    boost::asio::awaitable<Response> ack(const Request &request);
    // Several acknowledgements of the signer, settled in one transaction.
    boost::asio::awaitable<Response> ackBatch(const Request &request);
    // A receipt frame the user has stored: removed from the relay.
    boost::asio::awaitable<Response> ackReceipt(const Request &request);
    // Whether the user has a bundle and how many one-time pre-keys it has left.
    boost::asio::awaitable<Response> preKeyStatus(const Request &request, const std::string &userId);
    boost::asio::awaitable<Response> createGroup(const Request &request);
    http::message_generator download(const Request &request);

    // Works out whom the request acts for: the X-Corvane-User header, else the
    // user the body names (`claimed`). A header naming someone else than the
    // body is refused (403). The user must be known and bound to an Ed25519
    // identity (403 otherwise: such an id may only bind one) and must have
    // signed (401); then the user's request limit applies (429).
    boost::asio::awaitable<Actor> authorize(const Request &request, const std::string &claimed);
    // Throws 401 unless the request carries a fresh signature by the key that
    // has not been seen before; `limitedUser`: then that user's request limit
    // applies too (429). checkSignature keeps the replay cache and the limits
    // in memory (one node), checkSharedSignature in the shared store.
    void checkSignature(const Request &request, const std::string &ed25519PublicKey,
                        const std::string *limitedUser = nullptr);
    boost::asio::awaitable<void> checkSharedSignature(const Request &request, const std::string &ed25519PublicKey,
                                                      const std::string *limitedUser = nullptr);
    // The signature's checks up to the replay cache: its timestamp (returned)
    // and the key's signature of the request. Throws 401.
    std::int64_t verifySignature(const Request &request, const std::string &ed25519PublicKey);
    // The shared replay cache and limits: throws 401 for a replay, 429 (with
    // `what`) when a bucket is empty.
    boost::asio::awaitable<void> checkShared(const SharedLimits::Check &check, const char *what);
    // The limits taken before a request is looked at, on every route.
    boost::asio::awaitable<void> limitAddress(const std::string &address);
    boost::asio::awaitable<void> limitRegistration(const std::string &address);
    boost::asio::awaitable<std::optional<UserRecord>> findUser(const std::string &userId);
    std::optional<UserRecord> cachedSignedUser(const std::string &userId);
    void rememberSignedUser(const UserRecord &record);
    // Throws 429 (with the Retry-After) when `wait` holds a wait.
    static void refuseWhenLimited(std::optional<int> wait, const char *what);

    const RelayConfig &config_;
    StorageWorker &storage_;
    Hub &hub_;
    ReleaseCatalog releases_;
    RateLimits limits_;
    ReplayCache replays_;
    SharedLimits *shared_;
    Metrics *metrics_;
    UpgradeChallenges challenges_;
    // Users with an Ed25519 key: their keys never change, so they are cached.
    std::mutex signedUsersMutex_;
    std::unordered_map<std::string, UserRecord> signedUsers_;
};

// Reads the body as a JSON object (400 otherwise) and typed members of it.
Json parseObjectBody(const Request &request);
std::string requireText(const Json &body, const char *key);

Json okBody();

} // namespace corvane::relay
