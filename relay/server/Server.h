#pragma once

#include "RelayConfig.h"
#include "http/HttpTypes.h"
#include "ws/ReplayBudget.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane::relay {

class Hub;
class Metrics;
class NetworkThreads;
class RelayApi;
class StorageWorker;

// HTTP and WebSocket on one port, in the clear or (with a certificate and
// key) over TLS: each connection reads requests one after the other
// (keep-alive) until it ends or asks for an upgrade to "/ws". The connections
// are spread over the network threads; accepting runs on the first. A client
// address holds a limited number of connections at once.
class Server {
public:
    // Throws when the certificate or key cannot be loaded.
    Server(NetworkThreads &threads, const RelayConfig &config, RelayApi &api, Hub &hub, StorageWorker &storage,
           Metrics *metrics = nullptr);

    // Binds and listens; the endpoint carries the port picked for port 0.
    boost::asio::ip::tcp::endpoint listen();
    void start();
    // Stops accepting and closes every connection. Call it on the first
    // network thread; the closing runs on each connection's own thread.
    void stop();

    const ReplayBudget &replays() const { return replays_; }

private:
    using StreamList = std::list<boost::beast::tcp_stream *>;
    struct Registration;

    boost::asio::awaitable<void> acceptLoop();
    boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket, std::size_t thread);
    template <typename Stream>
    boost::asio::awaitable<void> serve(Stream &stream, Registration &registration, const std::string &address);
    template <typename Stream>
    boost::asio::awaitable<void> upgrade(Stream &stream, Request &request, const std::string &address);
    template <typename Stream>
    boost::asio::awaitable<void> echo(Stream &stream, Request &request);
    template <typename Stream>
    boost::asio::awaitable<void> drain(Stream &stream);

    // Counts the address's connections; false when it holds the most it may.
    bool admit(const std::string &address);
    void release(const std::string &address);

    NetworkThreads &threads_;
    const RelayConfig &config_;
    RelayApi &api_;
    Hub &hub_;
    StorageWorker &storage_;
    Metrics *metrics_;
    ReplayBudget replays_;
    std::optional<boost::asio::ssl::context> tls_;
    boost::asio::ip::tcp::acceptor acceptor_;
    // Sockets of HTTP connections by network thread, so that stop() can end
    // them; each list is only touched on its own thread. Shared with the
    // sessions: a session torn down after the server (at exit) still unlists
    // itself safely.
    std::vector<std::shared_ptr<StreamList>> open_;
    std::atomic<bool> stopping_{false};
    std::mutex addressesMutex_;
    std::unordered_map<std::string, std::size_t> connectionsByAddress_;
};

} // namespace corvane::relay
