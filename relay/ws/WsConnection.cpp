#include "ws/WsConnection.h"

#include "protocol/Frames.h"

#include "storage/StorageWorker.h"
#include "ws/Hub.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>

namespace corvane::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr std::size_t kReplayPage = 128;

} // namespace

template <typename NextLayer>
WsSession<NextLayer>::WsSession(Socket socket, std::string userId, StorageWorker &storage, Hub &hub,
                                SocketLimits limits, bool keepReceipts, bool announceCaughtUp)
    : WsConnection(std::move(userId)), socket_(std::move(socket)), storage_(storage), hub_(hub), limits_(limits),
      keepReceipts_(keepReceipts), announceCaughtUp_(announceCaughtUp), wake_(socket_.get_executor()), drained_(socket_.get_executor()),
      deadline_(socket_.get_executor())
{
}

template <typename NextLayer>
bool WsSession<NextLayer>::overBudget(std::size_t moreBytes) const
{
    return queue_.size() + heldDuringReplay_.size() >= limits_.maxQueuedFrames ||
           queuedBytes_ + moreBytes > limits_.maxQueuedBytes;
}

template <typename NextLayer>
void WsSession<NextLayer>::offerStored(const std::shared_ptr<const StoredFrame> &frame)
{
    if (closed_) {
        return;
    }
    if (replaying_) {
        if (overBudget(frame->frame.size())) {
            spdlog::warn("closing the WebSocket of user {}: {} bytes waiting during replay", userId(), queuedBytes_);
            close();
            return;
        }
        queuedBytes_ += frame->frame.size();
        heldDuringReplay_.push_back(frame);
        return;
    }
    if (frame->seq <= replayedUpTo_) {
        return; // already sent by the replay
    }
    enqueue(
        {std::shared_ptr<const std::string>(frame, &frame->frame), removedOnWrite(frame->kind, frame->seq)});
}

template <typename NextLayer>
std::optional<std::int64_t> WsSession<NextLayer>::removedOnWrite(StoredFrameKind kind, std::int64_t seq) const
{
    return kind == StoredFrameKind::receipt && !keepReceipts_ ? std::optional(seq) : std::nullopt;
}

template <typename NextLayer>
void WsSession<NextLayer>::offerTransient(const std::shared_ptr<const std::string> &frame)
{
    // Typing notices are worth nothing late: drop them when the socket lags.
    if (closed_ || queue_.size() >= limits_.maxQueuedFrames / 2 || queuedBytes_ >= limits_.maxQueuedBytes / 2) {
        return;
    }
    enqueue({frame, std::nullopt});
}

template <typename NextLayer>
void WsSession<NextLayer>::enqueue(Outgoing item)
{
    if (overBudget(item.text->size())) {
        // Everything stored stays stored; the client gets it on its next connect.
        spdlog::warn("closing the WebSocket of user {}: {} frames ({} bytes) not taken", userId(), queue_.size(),
                     queuedBytes_);
        close();
        return;
    }
    queuedBytes_ += item.text->size();
    queue_.push_back(std::move(item));
    wake_.cancel();
}

template <typename NextLayer>
void WsSession<NextLayer>::close()
{
    if (closed_) {
        return;
    }
    closed_ = true;
    wake_.cancel();
    drained_.cancel();
    deadline_.cancel();
    beast::error_code ec;
    auto &socket = beast::get_lowest_layer(socket_).socket();
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket.close(ec);
    // What waits here is stored; let it go now rather than with the last handler.
    queue_.clear();
    heldDuringReplay_.clear();
    queuedBytes_ = 0;
    hub_.remove(this);
}

template <typename NextLayer>
asio::awaitable<void> WsSession<NextLayer>::run()
{
    auto self = std::static_pointer_cast<WsSession>(shared_from_this());
    auto executor = co_await asio::this_coro::executor;
    spdlog::info("WebSocket opened for user {}", userId());
    asio::co_spawn(executor, [self] { return self->writeLoop(); }, asio::detached);
    asio::co_spawn(executor, [self] { return self->replay(); }, asio::detached);

    beast::flat_buffer buffer;
    while (!closed_) {
        beast::error_code ec;
        co_await socket_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            break;
        }
        buffer.consume(buffer.size()); // clients have nothing to say on this socket
    }
    close();
    spdlog::info("WebSocket closed for user {}", userId());
}

template <typename NextLayer>
asio::awaitable<void> WsSession<NextLayer>::waitForRoom(std::size_t bytes)
{
    // Half the budget at most from the replay, so that live frames still fit.
    while (!closed_ && !queue_.empty() &&
           (queue_.size() >= kReplayPage / 2 || queuedBytes_ + bytes > limits_.maxQueuedBytes / 2)) {
        drained_.expires_at(asio::steady_timer::time_point::max());
        beast::error_code ec;
        co_await drained_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

template <typename NextLayer>
asio::awaitable<void> WsSession<NextLayer>::replay()
{
    std::int64_t after = 0;
    std::size_t replayed = 0;
    try {
        for (;;) {
            auto load = [user = userId(), after](Storage &s) { return s.framesFor(user, after, kReplayPage); };
            auto page = co_await storage_.run(load);
            for (auto &frame : page) {
                co_await waitForRoom(frame.frame.size());
                if (closed_) {
                    co_return;
                }
                after = frame.seq;
                enqueue({std::make_shared<const std::string>(std::move(frame.frame)),
                         removedOnWrite(frame.kind, frame.seq)});
            }
            if (closed_) {
                co_return;
            }
            replayed += page.size();
            if (page.size() < kReplayPage) {
                break;
            }
        }
    } catch (const std::exception &e) {
        spdlog::error("replay for user {} failed: {}", userId(), e.what());
        close();
        co_return;
    }
    if (replayed > 0) {
        spdlog::info("replayed {} stored frames to user {}", replayed, userId());
    }
    replayedUpTo_ = after;
    replaying_ = false;
    auto held = std::move(heldDuringReplay_);
    heldDuringReplay_.clear();
    for (const auto &frame : held) {
        queuedBytes_ -= frame->frame.size();
    }
    std::sort(held.begin(), held.end(), [](const auto &a, const auto &b) { return a->seq < b->seq; });
    for (const auto &frame : held) {
        offerStored(frame);
    }
    // Behind everything that was stored when the socket opened.
    if (announceCaughtUp_) {
        static const auto caughtUp = std::make_shared<const std::string>(protocol::CaughtUpFrame{}.toJson().dump());
        enqueue({caughtUp, std::nullopt});
    }
}

template <typename NextLayer>
asio::awaitable<void> WsSession<NextLayer>::writeLoop()
{
    auto self = shared_from_this();
    while (!closed_) {
        if (queue_.empty()) {
            wake_.expires_at(asio::steady_timer::time_point::max());
            beast::error_code ec;
            co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        Outgoing item = std::move(queue_.front());
        queue_.pop_front();
        // A client that does not take the frame in time is cut off.
        deadline_.expires_after(limits_.writeTimeout);
        deadline_.async_wait([weak = std::weak_ptr<WsConnection>(self), user = userId()](beast::error_code ec) {
            if (ec) {
                return;
            }
            if (auto connection = weak.lock()) {
                spdlog::warn("closing the WebSocket of user {}: a frame was not taken in time", user);
                connection->close();
            }
        });
        socket_.text(true);
        beast::error_code ec;
        co_await socket_.async_write(asio::buffer(*item.text), asio::redirect_error(asio::use_awaitable, ec));
        deadline_.cancel();
        if (closed_) {
            break;
        }
        queuedBytes_ -= item.text->size();
        drained_.cancel();
        if (ec) {
            close();
            break;
        }
        if (item.removeSeq) {
            // Nobody waits for this: a receipt left behind is sent once more.
            storage_.post([seq = *item.removeSeq](Storage &s) { s.removeFrame(seq); });
        }
    }
}

template class WsSession<beast::tcp_stream>;
template class WsSession<beast::ssl_stream<beast::tcp_stream>>;

} // namespace corvane::relay
