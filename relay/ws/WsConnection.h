#pragma once

#include "storage/Storage.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::relay {

class Hub;
class StorageWorker;

// One accepted WebSocket of a user. Frames go out in order through one write
// queue; on open the stored frames are replayed first (page by page, oldest
// first) and frames pushed meanwhile follow them. Message frames stay until
// acknowledged; receipt frames too when the client acknowledges receipts
// (keepReceipts), else they are removed once written.
// Everything but userId() and executor() runs on the connection's own thread.
class WsConnection : public std::enable_shared_from_this<WsConnection> {
public:
    using Socket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

    WsConnection(Socket socket, std::string userId, StorageWorker &storage, Hub &hub, std::size_t maxQueued,
                 bool keepReceipts = false);

    const std::string &userId() const { return userId_; }
    Socket::executor_type executor() { return socket_.get_executor(); }

    void offerStored(const std::shared_ptr<const StoredFrame> &frame);
    void offerTransient(const std::shared_ptr<const std::string> &frame);
    void close();

    // Replays, then serves the socket until it ends. Keeps itself alive.
    boost::asio::awaitable<void> run();

private:
    struct Outgoing {
        std::shared_ptr<const std::string> text;
        std::optional<std::int64_t> removeSeq; // receipt to drop once written
    };

    boost::asio::awaitable<void> replay();
    boost::asio::awaitable<void> writeLoop();
    void enqueue(Outgoing item);
    // The sequence number to drop once written, for frames not kept.
    std::optional<std::int64_t> removedOnWrite(StoredFrameKind kind, std::int64_t seq) const;

    Socket socket_;
    std::string userId_;
    StorageWorker &storage_;
    Hub &hub_;
    std::size_t maxQueued_;
    bool keepReceipts_;
    boost::asio::steady_timer wake_;
    std::deque<Outgoing> queue_;
    bool closed_ = false;
    bool replaying_ = true;
    std::int64_t replayedUpTo_ = 0;
    std::vector<std::shared_ptr<const StoredFrame>> heldDuringReplay_;
};

} // namespace corvane::relay
