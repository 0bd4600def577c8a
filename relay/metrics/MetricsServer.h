#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::relay {

// A plain HTTP listener of its own for GET /metrics (the Prometheus text
// format), apart from the relay's public port so that only the address the
// operator names can read it. One request per connection.
class MetricsServer {
public:
    using Render = std::function<boost::asio::awaitable<std::string>()>;

    // "HOST:PORT" (an IPv6 host in brackets); nothing when malformed.
    static std::optional<boost::asio::ip::tcp::endpoint> parseBind(std::string_view text);

    MetricsServer(boost::asio::io_context &io, const boost::asio::ip::tcp::endpoint &endpoint, Render render);
    // Throws when the address cannot be bound; gives the endpoint bound (port 0 picks one).
    boost::asio::ip::tcp::endpoint listen();
    void start();
    void stop();

private:
    boost::asio::awaitable<void> acceptLoop();
    boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

    boost::asio::io_context &io_;
    boost::asio::ip::tcp::endpoint endpoint_;
    Render render_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::atomic<bool> stopping_{false};
};

} // namespace corvane::relay
