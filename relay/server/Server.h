#pragma once

#include "RelayConfig.h"
#include "http/HttpTypes.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <atomic>
#include <list>
#include <memory>
#include <vector>

namespace corvane::relay {

class Hub;
class NetworkThreads;
class RelayApi;
class StorageWorker;

// HTTP and WebSocket on one port: each connection reads requests one after
// the other (keep-alive) until it ends or asks for an upgrade to "/ws". The
// connections are spread over the network threads; accepting runs on the first.
class Server {
public:
    Server(NetworkThreads &threads, const RelayConfig &config, RelayApi &api, Hub &hub, StorageWorker &storage);

    // Binds and listens; the endpoint carries the port picked for port 0.
    boost::asio::ip::tcp::endpoint listen();
    void start();
    // Stops accepting and closes every connection. Call it on the first
    // network thread; the closing runs on each connection's own thread.
    void stop();

private:
    boost::asio::awaitable<void> acceptLoop();
    boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket, std::size_t thread);
    boost::asio::awaitable<void> upgrade(boost::beast::tcp_stream &stream, Request &request);
    boost::asio::awaitable<void> echo(boost::beast::tcp_stream &stream, Request &request);
    boost::asio::awaitable<void> drain(boost::beast::tcp_stream &stream);

    using StreamList = std::list<boost::beast::tcp_stream *>;

    NetworkThreads &threads_;
    const RelayConfig &config_;
    RelayApi &api_;
    Hub &hub_;
    StorageWorker &storage_;
    boost::asio::ip::tcp::acceptor acceptor_;
    // Sockets of HTTP connections by network thread, so that stop() can end
    // them; each list is only touched on its own thread. Shared with the
    // sessions: a session torn down after the server (at exit) still unlists
    // itself safely.
    std::vector<std::shared_ptr<StreamList>> open_;
    std::atomic<bool> stopping_{false};
};

} // namespace corvane::relay
