#pragma once

#include "RelayConfig.h"
#include "http/HttpTypes.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <list>
#include <memory>

namespace corvane::relay {

class Hub;
class RelayApi;
class StorageWorker;

// HTTP and WebSocket on one port: each connection reads requests one after
// the other (keep-alive) until it ends or asks for an upgrade to "/ws".
class Server {
public:
    Server(boost::asio::io_context &io, const RelayConfig &config, RelayApi &api, Hub &hub, StorageWorker &storage);

    // Binds and listens; the endpoint carries the port picked for port 0.
    boost::asio::ip::tcp::endpoint listen();
    void start();
    // Stops accepting and closes every connection.
    void stop();

private:
    boost::asio::awaitable<void> acceptLoop();
    boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket);
    boost::asio::awaitable<void> upgrade(boost::beast::tcp_stream &stream, Request &request);
    boost::asio::awaitable<void> echo(boost::beast::tcp_stream &stream, Request &request);
    boost::asio::awaitable<void> drain(boost::beast::tcp_stream &stream);

    boost::asio::io_context &io_;
    const RelayConfig &config_;
    RelayApi &api_;
    Hub &hub_;
    StorageWorker &storage_;
    boost::asio::ip::tcp::acceptor acceptor_;
    // Sockets of HTTP connections, so that stop() can end them. Shared with
    // the sessions: a session torn down after the server (at exit) still
    // unlists itself safely.
    std::shared_ptr<std::list<boost::beast::tcp_stream *>> open_ =
        std::make_shared<std::list<boost::beast::tcp_stream *>>();
    bool stopping_ = false;
};

} // namespace corvane::relay
