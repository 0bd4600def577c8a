/*
 * Accepts the relay's public connections and places each one on a randomly picked network thread,
 * where it stays. It caps connections per remote address and optionally wraps them in TLS. HTTP
 * requests are served in a keep-alive loop that hands each request to the API. WebSocket upgrades
 * become WsSession connections registered with the hub, or echo sockets in bench mode. Each thread
 * has a list of the open plain streams; the list is touched only on that thread's context, so
 * stop() can shut them without a lock.
 */
#include "server/Server.h"
#include "log/LogText.h"

#include "api/RelayApi.h"
#include "metrics/Metrics.h"
#include "protocol/Frames.h"
#include "protocol/Routes.h"
#include "server/NetworkThreads.h"
#include "storage/StorageUnavailable.h"
#include "storage/StorageWorker.h"
#include "ws/Hub.h"
#include "ws/WsConnection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <spdlog/spdlog.h>

#include <array>
#include <chrono>
#include <optional>
#include <random>

namespace corvane::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// The deadline is set again before each read and before each answer, so a keep-alive connection
// left idle closes after 30 seconds.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
// Room for a whole usual request per read: a buffer left to grow on its own
// stays near empty between requests and reads a 4 KiB post 512 bytes a time.
constexpr std::size_t kReadBufferBytes = 16 * 1024;

// Hands the message to the write operation outside any coroutine, so that no
// by-value temporary spans the suspension.
template <typename Stream>
auto writeMessage(Stream &stream, http::message_generator &message, beast::error_code &ec)
{
    return beast::async_write(stream, std::move(message), asio::redirect_error(asio::use_awaitable, ec));
}

// Maps the parser's limits to the status the client sees: a body over maxBodyBytes gives 413,
// headers over 16 KiB give 431, and anything else gives 400.
http::status statusForReadError(const beast::error_code &ec)
{
    if (ec == http::error::body_limit) {
        return http::status::payload_too_large;
    }
    if (ec == http::error::header_limit) {
        return http::status::request_header_fields_too_large;
    }
    return http::status::bad_request;
}

template <typename Socket>
void configureWebSocket(Socket &ws)
{
    // The HTTP deadline is switched off after the upgrade, because the WebSocket's own idle
    // timeout takes over. Left on, it would cut a long-lived socket after 30 seconds.
    beast::get_lowest_layer(ws).expires_never();
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = std::chrono::seconds(60);
    // With pings on, Beast pings a quiet peer partway through the 60-second idle window and drops
    // it only if nothing answers.
    timeouts.keep_alive_pings = true;
    ws.set_option(timeouts);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type &response) { response.set(http::field::server, "corvane-relay"); }));
    ws.read_message_max(64 * 1024);
}

bool endOfConnection(const beast::error_code &ec)
{
    // These mean the peer left or the deadline passed, so serve ends quietly instead of answering
    // with a 400. stream_truncated is a TLS peer closing without close_notify.
    return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
           ec == beast::error::timeout || ec == asio::error::connection_reset || ec == ssl::error::stream_truncated;
}

} // namespace

// Lists a connection's socket while its coroutine owns it, so that stop() can end it.
struct Server::Registration {
    std::shared_ptr<StreamList> list;
    // Empty once dropped, so drop() may run twice: once on upgrade and again in the destructor.
    std::optional<StreamList::iterator> it;
    void drop()
    {
        if (it) {
            list->erase(*it);
            it.reset();
        }
    }
    ~Registration() { drop(); }
};

Server::Server(NetworkThreads &threads, const RelayConfig &config, RelayApi &api, Hub &hub, StorageWorker &storage,
               Metrics *metrics)
    : threads_(threads), config_(config), api_(api), hub_(hub), storage_(storage), metrics_(metrics),
      replays_(config.maxReplayBytes),
      acceptor_(threads.context(0))
{
    // One list per network thread, indexed like the contexts. Held by shared_ptr so stop()'s
    // posted lambda keeps it alive.
    for (std::size_t i = 0; i < threads.size(); ++i) {
        open_.push_back(std::make_shared<StreamList>());
    }
    // TLS is on only when both certificate and key are configured. A bad file throws from the
    // constructor; SSLv2/3 and TLS 1.0/1.1 are refused.
    if (config.tlsCertificate && config.tlsPrivateKey) {
        tls_.emplace(ssl::context::tls_server);
        tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                          ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
        tls_->use_certificate_chain_file(config.tlsCertificate->string());
        tls_->use_private_key_file(config.tlsPrivateKey->string(), ssl::context::pem);
    }
}

tcp::endpoint Server::listen()
{
    // make_address throws on a malformed bind string, so listen() fails before anything is opened.
    tcp::endpoint endpoint(asio::ip::make_address(config_.bind), config_.port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    return acceptor_.local_endpoint();
}

void Server::start()
{
    asio::co_spawn(threads_.context(0), acceptLoop(), asio::detached);
}

void Server::stop()
{
    // The order matters. The flag first, so loops that check it stop. Then the acceptor, which
    // aborts the pending accept. Then each thread's streams are shut on their own context, because
    // the lists are unlocked. Last, the hub closes the WebSockets, which left the lists at
    // upgrade.
    stopping_ = true;
    beast::error_code ec;
    acceptor_.close(ec);
    for (std::size_t i = 0; i < threads_.size(); ++i) {
        asio::post(threads_.context(i), [open = open_[i]] {
            beast::error_code ignored;
            for (auto *stream : *open) {
                stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
                stream->close();
            }
        });
    }
    hub_.closeAll();
}

bool Server::admit(const std::string &address)
{
    std::lock_guard lock(addressesMutex_);
    // operator[] creates a zero count for a new address. With a limit of 0 that fresh entry is
    // erased again, so refused addresses do not fill the map. With a limit of 2, a third
    // connection finds 2 and is refused.
    auto &count = connectionsByAddress_[address];
    if (count >= config_.maxConnectionsPerAddress) {
        if (count == 0) {
            connectionsByAddress_.erase(address);
        }
        return false;
    }
    ++count;
    return true;
}

void Server::release(const std::string &address)
{
    std::lock_guard lock(addressesMutex_);
    auto it = connectionsByAddress_.find(address);
    // A missing entry is ignored; an entry reaching zero is erased, so the map holds only
    // addresses with open connections.
    if (it != connectionsByAddress_.end() && --it->second == 0) {
        connectionsByAddress_.erase(it);
    }
}

asio::awaitable<void> Server::acceptLoop()
{
    // Each connection goes to a network thread picked at random: clients
    // open their connections in patterns (a WebSocket, then a connection for
    // posts, …) that taking the threads in turn would line up with, putting
    // all of one kind on one thread.
    std::minstd_rand random(std::random_device{}());
    // NetworkThreads always has at least one context, so this range is never inverted.
    std::uniform_int_distribution<std::size_t> pick(0, threads_.size() - 1);
    while (!stopping_) {
        beast::error_code ec;
        const std::size_t thread = pick(random);
        // Passing a context makes the new socket belong to the picked thread, though the acceptor
        // itself runs on context 0.
        tcp::socket socket = co_await acceptor_.async_accept(threads_.context(thread),
                                                             asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (stopping_ || ec == asio::error::operation_aborted) {
                break;
            }
            spdlog::warn("accept failed: {}", ec.message());
            // Out of descriptors and the like: breathe instead of spinning.
            asio::steady_timer pause(threads_.context(0), std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        // A failure to set no_delay is ignored; the connection is served anyway.
        socket.set_option(tcp::no_delay(true), ec);
        auto executor = socket.get_executor();
        asio::co_spawn(executor, session(std::move(socket), thread), asio::detached);
    }
}

asio::awaitable<void> Server::session(tcp::socket socket, std::size_t thread)
{
    beast::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    // The peer may already be gone; nothing was admitted yet, so there is nothing to release.
    if (ec) {
        co_return;
    }
    const std::string address = remote.address().to_string();
    if (!admit(address)) {
        if (metrics_) {
            metrics_->countLimit(Metrics::Limit::connectionsPerAddress);
        }
        // Refused before anything is read: one short answer, then hang up.
        static const std::string refusal = "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 10\r\n"
                                           "Content-Length: 0\r\nConnection: close\r\n\r\n";
        // Over TLS the plain-text answer would not be a valid record, so a refused TLS client only
        // sees the connection close.
        if (!tls_) {
            co_await asio::async_write(socket, asio::buffer(refusal), asio::redirect_error(asio::use_awaitable, ec));
        }
        socket.shutdown(tcp::socket::shutdown_both, ec);
        co_return;
    }
    struct Admitted {
        Server &server;
        std::string address;
        // Releases the address on every way out of the session, including exceptions and early
        // returns.
        ~Admitted() { server.release(address); }
    } admitted{*this, address};

    try {
        if (tls_) {
            beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls_);
            // Listed before the handshake so that stop() can also cut a stalled handshake.
            // Declared after the stream, so the entry is removed before the stream is destroyed.
            Registration registration{open_[thread],
                                      open_[thread]->insert(open_[thread]->end(), &beast::get_lowest_layer(stream))};
            beast::get_lowest_layer(stream).expires_after(kRequestTimeout);
            co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                spdlog::debug("TLS handshake with {} failed: {}", address, ec.message());
                co_return;
            }
            co_await serve(stream, registration, address);
        } else {
            beast::tcp_stream stream(std::move(socket));
            Registration registration{open_[thread], open_[thread]->insert(open_[thread]->end(), &stream)};
            co_await serve(stream, registration, address);
        }
    } catch (const std::exception &e) {
        spdlog::warn("connection dropped: {}", loggableError(e.what()));
    }
}

template <typename Stream>
asio::awaitable<void> Server::serve(Stream &stream, Registration &registration, const std::string &address)
{
    beast::flat_buffer buffer;
    buffer.reserve(kReadBufferBytes);
    auto &lowest = beast::get_lowest_layer(stream);
    for (;;) {
        // Beast parsers serve one message each, so a new one is made per request. The buffer
        // outlives it and keeps bytes already read for the next request.
        http::request_parser<http::string_body> parser;
        parser.body_limit(config_.maxBodyBytes);
        parser.header_limit(16 * 1024);
        lowest.expires_after(kRequestTimeout);
        beast::error_code ec;
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (endOfConnection(ec)) {
            break;
        }
        if (ec) {
            // Unreadable request: answer once and hang up, since the rest
            // of the stream cannot be trusted.
            auto response = errorResponse(11, statusForReadError(ec), ec.message());
            co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
            // Drains after answering; the loop then breaks, because a mangled request leaves the
            // stream position unknown.
            co_await drain(stream);
            break;
        }
        Request request = parser.release();
        if (websocket::is_upgrade(request)) {
            // Unlisted before the stream is moved into a WebSocket, so stop() never touches a
            // moved-from stream. From here the hub or the echo loop decides when the connection
            // ends.
            registration.drop();
            std::string_view path = pathOf(request.target());
            if (path == protocol::route::kWebSocket) {
                co_await upgrade(stream, request, address);
            } else if (path == "/echo" && config_.benchEcho) {
                co_await echo(stream, request);
            } else {
                auto response = errorResponse(request, http::status::not_found, "not found");
                response.keep_alive(false);
                co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
            }
            // Returns past the send shutdown below; the connection closes when its stream, or the
            // WebSocket it moved into, is destroyed.
            co_return;
        }
        // Set again so that handling the request and writing the answer get a full 30 seconds.
        lowest.expires_after(kRequestTimeout);
        http::message_generator message = co_await api_.handle(request, address);
        // Read before the write, since the message is moved into it.
        bool keepAlive = message.keep_alive();
        co_await writeMessage(stream, message, ec);
        // stopping_ ends keep-alive after the answer in progress.
        if (ec || !keepAlive || stopping_) {
            break;
        }
    }
    beast::error_code ignored;
    lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

template <typename Stream>
asio::awaitable<void> Server::drain(Stream &stream)
{
    // Read (and drop) what the client is still sending for a moment, so that
    // closing does not reset the connection before it has read the answer.
    beast::error_code ec;
    auto &lowest = beast::get_lowest_layer(stream);
    // The send side is half-closed first, so the client sees the end of the answer while its data
    // is still read.
    lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
    lowest.expires_after(std::chrono::seconds(2));
    std::array<char, 16 * 1024> scratch{};
    std::size_t total = 0;
    // Stops at end of stream, an error, the 2-second deadline, or about 4 MiB. Each read adds up
    // to 16 KiB, so the total may pass 4 MiB by less than one read.
    while (!ec && total < 4 * 1024 * 1024) {
        total += co_await lowest.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    }
}

template <typename Stream>
asio::awaitable<void> Server::upgrade(Stream &stream, Request &request, const std::string &address)
{
    std::string userId;
    std::optional<Response> refusal;
    try {
        userId = co_await api_.authorizeUpgrade(request, address);
        // The count is taken before this socket is added: with a limit of 4, a user's fifth socket
        // is refused with a 429.
        if (hub_.socketsOf(userId) >= config_.maxSocketsPerUser) {
            if (metrics_) {
                metrics_->countLimit(Metrics::Limit::socketsPerUser);
            }
            throw ApiError(http::status::too_many_requests, "too many open WebSockets for this user", 10);
        }
    } catch (const ApiError &e) {
        refusal = errorResponse(request, e);
    } catch (const StorageUnavailable &) {
        refusal = errorResponse(request, http::status::service_unavailable, "storage unavailable, try again");
    } catch (const std::exception &e) {
        spdlog::error("WebSocket upgrade failed: {}", loggableError(e.what()));
        refusal = errorResponse(request, http::status::internal_server_error, "internal error");
    }
    if (metrics_) {
        // An accepted upgrade is counted as 101 here, even if the handshake below still fails.
        metrics_->countRequest(protocol::route::kWebSocket, refusal ? refusal->result_int() : 101);
    }
    if (refusal) {
        refusal->keep_alive(false);
        beast::error_code ec;
        co_await http::async_write(stream, *refusal, asio::redirect_error(asio::use_awaitable, ec));
        co_return;
    }
    using Session = WsSession<Stream>;
    typename Session::Socket ws(std::move(stream));
    configureWebSocket(ws);
    beast::error_code ec;
    co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    // A socket finishing its handshake after stop() began would miss hub_.closeAll, so it is
    // dropped instead of added.
    if (ec || stopping_) {
        co_return;
    }
    SocketLimits limits{config_.maxQueuedFramesPerSocket, config_.maxQueuedBytesPerSocket, config_.writeTimeout,
                        &replays_, metrics_};
    // A client that acknowledges receipts ("receipt_acks=1") has them kept
    // until it does; for others a receipt goes once it is written.
    const bool keepReceipts =
        queryParameter(request.target(), "receipt_acks") == std::optional<std::string>("1");
    // One that asks ("caught_up=1") is told when the stored frames are through.
    const bool announceCaughtUp = queryParameter(request.target(), protocol::kCaughtUpParameter) ==
                                  std::optional<std::string>("1");
    auto connection =
        std::make_shared<Session>(std::move(ws), userId, storage_, hub_, limits, keepReceipts, announceCaughtUp);
    // Added to the hub before running, so that socketsOf counts it and stop() can close it.
    hub_.add(connection);
    co_await connection->run();
}

template <typename Stream>
asio::awaitable<void> Server::echo(Stream &stream, Request &request)
{
    // Bench-only, enabled by benchEcho: no authorization and no per-user limits. Each message is
    // sent back with the type it arrived with.
    websocket::stream<Stream> ws(std::move(stream));
    configureWebSocket(ws);
    beast::error_code ec;
    co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    beast::flat_buffer buffer;
    while (!ec && !stopping_) {
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            break;
        }
        ws.text(ws.got_text());
        co_await ws.async_write(buffer.data(), asio::redirect_error(asio::use_awaitable, ec));
        // The whole buffer is consumed so the next read starts empty.
        buffer.consume(buffer.size());
    }
}

} // namespace corvane::relay
