#include "ws/WsConnection.h"

#include "storage/StorageWorker.h"
#include "ws/Hub.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>

namespace corvane::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr std::size_t kReplayPage = 128;

} // namespace

WsConnection::WsConnection(Socket socket, std::string userId, StorageWorker &storage, Hub &hub,
                           std::size_t maxQueued, bool keepReceipts)
    : socket_(std::move(socket)), userId_(std::move(userId)), storage_(storage), hub_(hub),
      maxQueued_(maxQueued), keepReceipts_(keepReceipts), wake_(socket_.get_executor())
{
}

void WsConnection::offerStored(const std::shared_ptr<const StoredFrame> &frame)
{
    if (closed_) {
        return;
    }
    if (replaying_) {
        heldDuringReplay_.push_back(frame);
        return;
    }
    if (frame->seq <= replayedUpTo_) {
        return; // already sent by the replay
    }
    enqueue(
        {std::shared_ptr<const std::string>(frame, &frame->frame), removedOnWrite(frame->kind, frame->seq)});
}

std::optional<std::int64_t> WsConnection::removedOnWrite(StoredFrameKind kind, std::int64_t seq) const
{
    return kind == StoredFrameKind::receipt && !keepReceipts_ ? std::optional(seq) : std::nullopt;
}

void WsConnection::offerTransient(const std::shared_ptr<const std::string> &frame)
{
    // Typing notices are worth nothing late: drop them when the socket lags.
    if (closed_ || queue_.size() >= maxQueued_ / 2) {
        return;
    }
    enqueue({frame, std::nullopt});
}

void WsConnection::enqueue(Outgoing item)
{
    if (queue_.size() >= maxQueued_) {
        // Everything stored stays stored; the client gets it on its next connect.
        spdlog::warn("closing the WebSocket of user {}: {} frames not taken", userId_, queue_.size());
        close();
        return;
    }
    queue_.push_back(std::move(item));
    wake_.cancel();
}

void WsConnection::close()
{
    if (closed_) {
        return;
    }
    closed_ = true;
    wake_.cancel();
    beast::error_code ec;
    auto &socket = beast::get_lowest_layer(socket_).socket();
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket.close(ec);
    hub_.remove(this);
}

asio::awaitable<void> WsConnection::run()
{
    auto self = shared_from_this();
    auto executor = co_await asio::this_coro::executor;
    spdlog::info("WebSocket opened for user {}", userId_);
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
    spdlog::info("WebSocket closed for user {}", userId_);
}

asio::awaitable<void> WsConnection::replay()
{
    auto executor = co_await asio::this_coro::executor;
    std::int64_t after = 0;
    std::size_t replayed = 0;
    try {
        for (;;) {
            auto load = [user = userId_, after](Storage &s) { return s.framesFor(user, after, kReplayPage); };
            auto page = co_await storage_.run(load);
            if (closed_) {
                co_return;
            }
            for (auto &frame : page) {
                after = frame.seq;
                enqueue({std::make_shared<const std::string>(std::move(frame.frame)),
                         removedOnWrite(frame.kind, frame.seq)});
            }
            replayed += page.size();
            if (page.size() < kReplayPage) {
                break;
            }
            asio::steady_timer pause(executor);
            while (!closed_ && queue_.size() > kReplayPage / 2) {
                pause.expires_after(std::chrono::milliseconds(2));
                beast::error_code ec;
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
        }
    } catch (const std::exception &e) {
        spdlog::error("replay for user {} failed: {}", userId_, e.what());
        close();
        co_return;
    }
    if (replayed > 0) {
        spdlog::info("replayed {} stored frames to user {}", replayed, userId_);
    }
    replayedUpTo_ = after;
    replaying_ = false;
    auto held = std::move(heldDuringReplay_);
    heldDuringReplay_.clear();
    std::sort(held.begin(), held.end(), [](const auto &a, const auto &b) { return a->seq < b->seq; });
    for (const auto &frame : held) {
        offerStored(frame);
    }
}

asio::awaitable<void> WsConnection::writeLoop()
{
    while (!closed_) {
        if (queue_.empty()) {
            wake_.expires_at(asio::steady_timer::time_point::max());
            beast::error_code ec;
            co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        Outgoing item = std::move(queue_.front());
        queue_.pop_front();
        socket_.text(true);
        beast::error_code ec;
        co_await socket_.async_write(asio::buffer(*item.text), asio::redirect_error(asio::use_awaitable, ec));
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

} // namespace corvane::relay
