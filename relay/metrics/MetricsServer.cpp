/*
 * Serves the Prometheus text exposition on a listening socket of its own. listen() binds the
 * socket, and start() spawns an accept coroutine on the given io_context; start() expects listen()
 * to have opened the acceptor first. Each accepted socket gets its own coroutine, which reads one
 * request, answers it and closes. The body comes from the injected render callback, which is
 * awaited on every GET /metrics, so the numbers are gathered when asked for. stop() sets the
 * shared stopping_ flag and closes the acceptor, which ends the accept loop; connections already
 * being served run to their end.
 */
#include "metrics/MetricsServer.h"

#include "log/LogText.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <spdlog/spdlog.h>

#include <charconv>

namespace corvane::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::optional<tcp::endpoint> MetricsServer::parseBind(std::string_view text)
{
    // The split is at the last colon, so that an IPv6 host keeps its own colons: "[::1]:9100"
    // gives host "[::1]" and port "9100". A colon at 0 means an empty host and is refused.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
        return std::nullopt;
    }
    std::string_view host = text.substr(0, colon);
    const std::string_view portText = text.substr(colon + 1);
    // The brackets are stripped so that make_address sees "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    unsigned port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // The port must be all digits and at most 65535: "80x" stops from_chars early and fails the
    // end check, an empty port fails, and "70000" parses but is too large.
    if (ec != std::errc() || end != portText.data() + portText.size() || portText.empty() || port > 65535) {
        return std::nullopt;
    }
    boost::system::error_code bad;
    // Only a literal address is accepted; a host name makes make_address fail, so no lookup is
    // ever done.
    auto address = asio::ip::make_address(std::string(host), bad);
    if (bad) {
        return std::nullopt;
    }
    return tcp::endpoint(address, static_cast<unsigned short>(port));
}

MetricsServer::MetricsServer(asio::io_context &io, const tcp::endpoint &endpoint, Render render)
    : io_(io), endpoint_(endpoint), render_(std::move(render)), acceptor_(io)
{
}

tcp::endpoint MetricsServer::listen()
{
    acceptor_.open(endpoint_.protocol());
    // reuse_address lets a restarted process bind the port again while old connections still
    // linger.
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint_);
    acceptor_.listen();
    // The bound endpoint is read back because a requested port of 0 gets its real number only at
    // bind.
    return acceptor_.local_endpoint();
}

void MetricsServer::start()
{
    asio::co_spawn(io_, acceptLoop(), asio::detached);
}

void MetricsServer::stop()
{
    stopping_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
}

asio::awaitable<void> MetricsServer::acceptLoop()
{
    while (!stopping_) {
        boost::system::error_code ec;
        tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // stop() closes the acceptor, which completes the pending accept with
            // operation_aborted. Other accept errors are skipped, and the loop accepts again.
            if (stopping_ || ec == asio::error::operation_aborted) {
                break;
            }
            continue;
        }
        asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> MetricsServer::serve(tcp::socket socket)
{
    beast::tcp_stream stream(std::move(socket));
    // One deadline covers the whole exchange: the read and the later write fail with a timeout
    // once 10 seconds have passed.
    stream.expires_after(std::chrono::seconds(10));
    beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    beast::error_code ec;
    co_await http::async_read(stream, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_return;
    }
    http::response<http::string_body> response;
    response.version(request.version());
    response.keep_alive(false);
    response.set(http::field::server, "corvane-relay");
    // The target is compared whole, so "/metrics?x" or a HEAD request also gets the 404.
    if (request.method() != http::verb::get || request.target() != "/metrics") {
        response.result(http::status::not_found);
        response.set(http::field::content_type, "text/plain");
        response.body() = "not found\n";
    } else {
        try {
            // The render callback runs here, per request; a throw from it becomes a 503 below
            // instead of a dropped connection.
            response.body() = co_await render_();
            response.result(http::status::ok);
            response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
        } catch (const std::exception &e) {
            spdlog::warn("metrics could not be gathered: {}", loggableError(e.what()));
            response.result(http::status::service_unavailable);
            response.set(http::field::content_type, "text/plain");
            response.body() = "unavailable\n";
        }
    }
    response.prepare_payload();
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    // The write's error is not checked: ec is reused, and the half-close is tried either way
    // before the stream leaves scope and closes.
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

} // namespace corvane::relay
