#pragma once

#include "protocol/WireMessage.h"

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace corvane::relay::test {

using Json = protocol::Json;
using Headers = std::map<std::string, std::string>;

struct HttpResult {
    int status = 0;
    std::string body;
    Headers headers; // by name as sent
    Json json() const { return Json::parse(body, nullptr, false); }
};

// An identity made the way clients make theirs: an Ed25519 key pair whose
// Montgomery form is the X25519 key; the user id is the first 8 hex digits of it.
struct TestUser {
    std::string userId;
    std::string x25519;
    std::string ed25519;
    std::string ed25519Secret; // 64 bytes, raw

    static TestUser make();
    // The three authentication headers for this request, signed `ageMs` ago.
    Headers sign(const std::string &method, const std::string &target, const std::string &body,
                 std::int64_t ageMs = 0) const;
};

// One HTTP request on its own connection.
HttpResult httpRequest(unsigned short port, const std::string &method, const std::string &target,
                       const std::string &body = "", const Headers &headers = {});
HttpResult post(unsigned short port, const std::string &target, const Json &body, const Headers &headers = {});
HttpResult get(unsigned short port, const std::string &target, const Headers &headers = {});
// A GET signed by the user.
HttpResult signedGet(unsigned short port, const TestUser &user, const std::string &target);
// A POST signed by the user.
HttpResult signedPost(unsigned short port, const TestUser &user, const std::string &target, const Json &body);

// A loopback port nobody listens on just now (for a listener of the relay's
// own, such as --metrics-bind).
unsigned short freePort();

// Sends raw bytes, half-closes, and returns whatever the relay answers.
std::string rawExchange(unsigned short port, const std::string &bytes);

// Registers the user with its identity (signed) and checks the answer.
void registerIdentity(unsigned short port, const TestUser &user);

// "/ws?user_id=…&challenge=…" with a fresh challenge fetched for the user.
std::string upgradeTarget(unsigned short port, const TestUser &user);

// A WebSocket to "/ws?user_id=…".
class WsClient {
public:
    // Throws when the upgrade is refused; `status` then holds the HTTP status.
    WsClient(unsigned short port, const std::string &target, const Headers &headers = {});
    ~WsClient();

    // Fetches a challenge and opens the user's socket with a signed upgrade.
    static std::unique_ptr<WsClient> connect(unsigned short port, const TestUser &user);

    // The next frame, or nothing after `timeout`.
    std::optional<Json> next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void close();

private:
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
};

// The HTTP status a refused upgrade answered with (0 when it was accepted).
int upgradeStatus(unsigned short port, const std::string &target, const Headers &headers = {});

} // namespace corvane::relay::test
