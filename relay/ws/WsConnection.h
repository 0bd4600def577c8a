#pragma once

#include "metrics/Metrics.h"
#include "storage/Storage.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::relay {

class Hub;
class ReplayBudget;
class StorageWorker;

// What limits one socket's share of the relay's memory and time.
struct SocketLimits {
    std::size_t maxQueuedFrames = 4096;
    std::size_t maxQueuedBytes = 8 * 1024 * 1024;
    std::chrono::milliseconds writeTimeout{30000};
    // The relay's bound on what all replays hold in memory; none: no bound.
    ReplayBudget *replays = nullptr;
    Metrics *metrics = nullptr; // counts frames written and sockets cut off
};

// One accepted WebSocket of a user, as the hub sees it. Everything but
// userId() and executor() runs on the connection's own thread.
class WsConnection : public std::enable_shared_from_this<WsConnection> {
public:
    virtual ~WsConnection() = default;

    const std::string &userId() const { return userId_; }
    virtual boost::asio::any_io_executor executor() = 0;

    virtual void offerStored(const std::shared_ptr<const StoredFrame> &frame) = 0;
    virtual void offerTransient(const std::shared_ptr<const std::string> &frame) = 0;
    virtual void close() = 0;

protected:
    explicit WsConnection(std::string userId) : userId_(std::move(userId)) {}

private:
    std::string userId_;
};

// A WebSocket over a plain or a TLS stream. Frames go out in order through
// one write queue; on open the stored frames are replayed first (oldest
// first, no faster than the client takes them) and frames pushed meanwhile
// follow them. Message frames stay until acknowledged; receipt frames too
// when the client acknowledges receipts (keepReceipts), else they are
// removed once written. A client that asks (announceCaughtUp) is told when
// the replay has been written (CaughtUpFrame). A client that lets more than the limits
// pile up, or does not take a frame within the write timeout, is
// disconnected: its frames stay stored for its next connection.
template <typename NextLayer>
class WsSession final : public WsConnection {
public:
    using Socket = boost::beast::websocket::stream<NextLayer>;

    WsSession(Socket socket, std::string userId, StorageWorker &storage, Hub &hub, SocketLimits limits,
              bool keepReceipts = false, bool announceCaughtUp = false);

    boost::asio::any_io_executor executor() override { return socket_.get_executor(); }
    void offerStored(const std::shared_ptr<const StoredFrame> &frame) override;
    void offerTransient(const std::shared_ptr<const std::string> &frame) override;
    void close() override;

    // Replays, then serves the socket until it ends. Keeps itself alive.
    boost::asio::awaitable<void> run();

private:
    struct Outgoing {
        std::shared_ptr<const std::string> text;
        std::optional<std::int64_t> removeSeq; // receipt to drop once written
        bool replayed = false;                 // held in the relay's replay budget
        bool stored = false;                   // a stored frame (not a passing notice)
    };

    boost::asio::awaitable<void> replay();
    boost::asio::awaitable<void> writeLoop();
    // Waits until the queue has room for `bytes` more (replay only).
    boost::asio::awaitable<void> waitForRoom(std::size_t bytes);
    // Takes up to `wanted` bytes (at least one) of the relay's replay budget,
    // waiting while other replays hold all of it and this one holds some;
    // 0 once the socket closed.
    boost::asio::awaitable<std::size_t> reserveReplayBytes(std::size_t wanted);
    void releaseReplayBytes(std::size_t bytes);
    void countLimit(Metrics::Limit limit) const;
    void enqueue(Outgoing item);
    bool overBudget(std::size_t moreBytes) const;
    // The sequence number to drop once written, for frames not kept.
    std::optional<std::int64_t> removedOnWrite(StoredFrameKind kind, std::int64_t seq) const;

    Socket socket_;
    StorageWorker &storage_;
    Hub &hub_;
    SocketLimits limits_;
    bool keepReceipts_;
    bool announceCaughtUp_;
    boost::asio::steady_timer wake_;     // the writer: something to write
    boost::asio::steady_timer drained_;  // the replay: the queue shrank
    boost::asio::steady_timer deadline_; // the write under way
    std::deque<Outgoing> queue_;
    std::size_t queuedBytes_ = 0; // queue_, heldDuringReplay_ and the replay's page
    std::size_t replayHeld_ = 0;  // of the relay's replay budget: the page and replayed frames queued
    bool closed_ = false;
    bool replaying_ = true;
    std::int64_t replayedUpTo_ = 0;
    std::vector<std::shared_ptr<const StoredFrame>> heldDuringReplay_;
};

using PlainWsSession = WsSession<boost::beast::tcp_stream>;
using TlsWsSession = WsSession<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

} // namespace corvane::relay
