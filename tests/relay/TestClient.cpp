/*
 * Test helpers that drive a relay server over loopback. TestUser makes an Ed25519 key pair,
 * derives the matching X25519 public key and signs requests into user, timestamp and signature
 * headers. The free functions open a fresh io_context and connection per call to send one HTTP
 * request, raw bytes, or a WebSocket upgrade attempt. WsClient keeps one WebSocket session:
 * connect first fetches a challenge with a signed GET, builds the upgrade target from it, then
 * signs that target for the handshake.
 */
#include "TestClient.h"

#include "protocol/Hex.h"
#include "protocol/RequestSignature.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <chrono>
#include <stdexcept>

namespace corvane::relay::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

std::int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

tcp::endpoint loopback(unsigned short port)
{
    return {asio::ip::make_address("127.0.0.1"), port};
}

std::string hexOf(const unsigned char *data, std::size_t size)
{
    return protocol::toHex(std::span<const std::uint8_t>(data, size));
}

} // namespace

TestUser TestUser::make()
{
    // sodium_init returns a negative value only on failure and 1 when already initialised, so
    // calling make repeatedly is fine.
    if (sodium_init() < 0) {
        throw std::runtime_error("sodium_init failed");
    }
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
    crypto_sign_keypair(pk.data(), sk.data());
    std::array<unsigned char, crypto_scalarmult_curve25519_BYTES> x{};
    // The X25519 key is derived from the Ed25519 public key, so both published keys belong to one
    // key pair; a nonzero return means the conversion failed.
    if (crypto_sign_ed25519_pk_to_curve25519(x.data(), pk.data()) != 0) {
        throw std::runtime_error("key conversion failed");
    }
    TestUser user;
    user.x25519 = hexOf(x.data(), x.size());
    user.ed25519 = hexOf(pk.data(), pk.size());
    // The secret key is kept as raw bytes in a string, not as hex, because sign hands these bytes
    // straight to crypto_sign_detached.
    user.ed25519Secret.assign(reinterpret_cast<const char *>(sk.data()), sk.size());
    // The user id is the first 8 hex characters of the X25519 key, that is its first 4 bytes.
    user.userId = user.x25519.substr(0, 8);
    return user;
}

Headers TestUser::sign(const std::string &method, const std::string &target, const std::string &body,
                       std::int64_t ageMs) const
{
    // Two requests signed alike would be one request to the relay: the
    // timestamps of one process never repeat.
    static std::atomic<std::int64_t> last{0};
    std::int64_t now = nowMs();
    std::int64_t previous = last.load();
    // The compare-exchange stores max(now, previous + 1) and refreshes previous on each failed
    // attempt. Example: two calls in the same millisecond 1000, first sees 999 and stores 1000,
    // the second sees 1000 and stores 1001.
    while (!last.compare_exchange_weak(previous, std::max(now, previous + 1))) {
    }
    // Recomputed with the previous value from the winning exchange, so now equals what was stored.
    now = std::max(now, previous + 1);
    // ageMs is subtracted only after uniqueness is secured, so tests can backdate the header
    // (ageMs 60000 gives a timestamp one minute old) while the stored counter stays current.
    std::string timestamp = std::to_string(now - ageMs);
    // The signed text must use the exact target and body bytes sent, which is why signedPost dumps
    // the JSON once and reuses that string.
    std::string text = protocol::requestSigningText(method, target, timestamp, body);
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char *>(text.data()),
                         text.size(), reinterpret_cast<const unsigned char *>(ed25519Secret.data()));
    return {{std::string(protocol::kUserHeader), userId},
            {std::string(protocol::kTimestampHeader), timestamp},
            {std::string(protocol::kSignatureHeader), hexOf(signature.data(), signature.size())}};
}

HttpResult httpRequest(unsigned short port, const std::string &method, const std::string &target,
                       const std::string &body, const Headers &headers)
{
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(loopback(port));
    // The 11 selects HTTP/1.1.
    http::request<http::string_body> request{http::string_to_verb(method), target, 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::content_type, "application/json");
    for (const auto &[name, value] : headers) {
        // set replaces an existing field, so caller headers can override the default host and
        // content type.
        request.set(name, value);
    }
    request.body() = body;
    // Fills in Content-Length from the body, including zero for an empty GET body.
    request.prepare_payload();
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Raises the parser body limit to 64 MiB; a larger response makes http::read throw.
    parser.body_limit(64 * 1024 * 1024);
    http::read(stream, buffer, parser);
    beast::error_code ec;
    // Shutdown errors are collected in ec and ignored, since the response is already read.
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    HttpResult result{static_cast<int>(parser.get().result_int()), parser.get().body(), {}};
    for (const auto &field : parser.get()) {
        // Repeated header names keep only their last value in the map.
        result.headers[std::string(field.name_string())] = std::string(field.value());
    }
    return result;
}

HttpResult post(unsigned short port, const std::string &target, const Json &body, const Headers &headers)
{
    return httpRequest(port, "POST", target, body.dump(), headers);
}

HttpResult get(unsigned short port, const std::string &target, const Headers &headers)
{
    return httpRequest(port, "GET", target, "", headers);
}

HttpResult signedGet(unsigned short port, const TestUser &user, const std::string &target)
{
    return httpRequest(port, "GET", target, "", user.sign("GET", target, ""));
}

HttpResult signedPost(unsigned short port, const TestUser &user, const std::string &target, const Json &body)
{
    std::string text = body.dump();
    return httpRequest(port, "POST", target, text, user.sign("POST", target, text));
}

unsigned short freePort()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    // Binding to port 0 lets the system pick an unused port, which is read back before the
    // acceptor closes.
    return acceptor.local_endpoint().port();
}

std::string rawExchange(unsigned short port, const std::string &bytes)
{
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(loopback(port));
    beast::error_code ec;
    asio::write(socket, asio::buffer(bytes), ec);
    // Half-closing the sending side tells the server the input has ended, so it can answer and
    // close.
    socket.shutdown(tcp::socket::shutdown_send, ec);
    std::string answer;
    std::array<char, 4096> chunk{};
    for (;;) {
        std::size_t n = socket.read_some(asio::buffer(chunk), ec);
        // The count is appended before ec is checked, so any bytes from the final read are kept;
        // reading stops on any error, including end of stream.
        answer.append(chunk.data(), n);
        if (ec) {
            break;
        }
    }
    return answer;
}

void registerIdentity(unsigned short port, const TestUser &user)
{
    Json body = {{"user_id", user.userId}, {"x25519_public_key", user.x25519}, {"ed25519_public_key", user.ed25519}};
    auto result = signedPost(port, user, "/register/identity", body);
    // ASSERT_EQ returns from this void function on failure and prints the response body.
    ASSERT_EQ(result.status, 200) << result.body;
}

WsClient::WsClient(unsigned short port, const std::string &target, const Headers &headers) : ws_(io_)
{
    beast::get_lowest_layer(ws_).connect(loopback(port));
    // The decorator copies the headers into the upgrade request that handshake sends.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type &request) {
        for (const auto &[name, value] : headers) {
            request.set(name, value);
        }
    }));
    ws_.handshake("127.0.0.1", target);
}

WsClient::~WsClient()
{
    beast::error_code ec;
    // Closes the socket without a WebSocket close frame; use close first for an orderly shutdown.
    beast::get_lowest_layer(ws_).socket().close(ec);
}

std::string upgradeTarget(unsigned short port, const TestUser &user)
{
    auto answer = get(port, "/ws/challenge", user.sign("GET", "/ws/challenge", ""));
    if (answer.status != 200) {
        throw std::runtime_error("no challenge: " + answer.body);
    }
    // The challenge is appended to the query without escaping.
    return "/ws?user_id=" + user.userId + "&challenge=" + answer.json()["challenge"].get<std::string>();
}

std::unique_ptr<WsClient> WsClient::connect(unsigned short port, const TestUser &user)
{
    std::string target = upgradeTarget(port, user);
    // The signature covers the full target, challenge included.
    return std::make_unique<WsClient>(port, target, user.sign("GET", target, ""));
}

std::optional<Json> WsClient::next(std::chrono::milliseconds timeout)
{
    beast::flat_buffer buffer;
    // would_block marks that the read handler has not run yet.
    beast::error_code result = asio::error::would_block;
    ws_.async_read(buffer, [&](beast::error_code ec, std::size_t) { result = ec; });
    // restart is needed because run_for leaves the context stopped from the previous call.
    io_.restart();
    io_.run_for(timeout);
    if (result == asio::error::would_block) {
        // Nothing came: give up on this read (the socket is not reusable after).
        beast::get_lowest_layer(ws_).socket().cancel();
        io_.restart();
        io_.run();
        return std::nullopt;
    }
    if (result) {
        return std::nullopt;
    }
    // The trailing false asks parse to report malformed text without throwing.
    return Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
}

void WsClient::close()
{
    beast::error_code ec;
    // Sends a normal close frame; errors are ignored.
    ws_.close(websocket::close_code::normal, ec);
}

int upgradeStatus(unsigned short port, const std::string &target, const Headers &headers)
{
    asio::io_context io;
    websocket::stream<beast::tcp_stream> ws(io);
    beast::get_lowest_layer(ws).connect(loopback(port));
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type &request) {
        for (const auto &[name, value] : headers) {
            request.set(name, value);
        }
    }));
    websocket::response_type response;
    beast::error_code ec;
    ws.handshake(response, "127.0.0.1", target, ec);
    // Returns 0 when the upgrade succeeds, otherwise the status of the rejecting response, for
    // example 401.
    return ec ? static_cast<int>(response.result_int()) : 0;
}

} // namespace corvane::relay::test
