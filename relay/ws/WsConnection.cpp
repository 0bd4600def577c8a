/*
 * Serves one user's WebSocket with three coroutines on the connection's executor: run reads and
 * discards client input, writeLoop sends queue_ one frame at a time under a write deadline, and
 * replay pages stored frames from the storage worker into that same queue. Live stored frames that
 * arrive during the replay are parked in heldDuringReplay_ and released in sequence order once it
 * ends, skipping any the replay already sent. queuedBytes_ ties the queue to the socket's own
 * limits, and replayHeld_ ties it to the shared ReplayBudget. Over-budget, timeout, read, write
 * and store failures all end in close(), which returns both counts and removes the socket from the
 * hub.
 */
#include "ws/WsConnection.h"
#include "log/LogText.h"

#include "protocol/Frames.h"

#include "storage/StorageWorker.h"
#include "metrics/Metrics.h"
#include "ws/Hub.h"
#include "ws/ReplayBudget.h"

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

// Frames per stored page; waitForRoom also holds the replay back while half this many entries (64)
// are queued.
constexpr std::size_t kReplayPage = 128;
// How long a replay waits before asking again when others hold the whole
// replay budget.
constexpr auto kReplayBudgetRetry = std::chrono::milliseconds(20);

} // namespace

// The three timers share the socket's executor, so their waits and cancels run on the same thread
// as the reads, writes and replay.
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
    // Frames parked during replay count against maxQueuedFrames too; the frame count closes at the
    // limit itself, while bytes close only when they would exceed maxQueuedBytes.
    return queue_.size() + heldDuringReplay_.size() >= limits_.maxQueuedFrames ||
           queuedBytes_ + moreBytes > limits_.maxQueuedBytes;
}

template <typename NextLayer>
void WsSession<NextLayer>::offerStored(const std::shared_ptr<const StoredFrame> &frame)
{
    if (closed_) {
        return;
    }
    // While the replay runs, a live frame could overtake older stored frames, so it is parked with
    // its bytes counted and re-offered when the replay ends.
    if (replaying_) {
        if (overBudget(frame->frame.size())) {
            spdlog::warn("closing the WebSocket of user {}: {} bytes waiting during replay", loggable(userId()), queuedBytes_);
            countLimit(Metrics::Limit::socketBudget);
            close();
            return;
        }
        queuedBytes_ += frame->frame.size();
        heldDuringReplay_.push_back(frame);
        return;
    }
    // Without this check, frames that a replay page already enqueued (seq up to replayedUpTo_)
    // would go out twice.
    if (frame->seq <= replayedUpTo_) {
        return; // already sent by the replay
    }
    // The aliasing shared_ptr points at the frame's text while sharing ownership of the whole
    // StoredFrame, so the text is not copied; flags: not held in the replay budget, but a stored
    // frame.
    enqueue({std::shared_ptr<const std::string>(frame, &frame->frame), removedOnWrite(frame->kind, frame->seq), false,
             true});
}

template <typename NextLayer>
std::optional<std::int64_t> WsSession<NextLayer>::removedOnWrite(StoredFrameKind kind, std::int64_t seq) const
{
    // Only receipts are removed on write, and only when the client does not acknowledge them;
    // message frames are never removed here.
    return kind == StoredFrameKind::receipt && !keepReceipts_ ? std::optional(seq) : std::nullopt;
}

template <typename NextLayer>
void WsSession<NextLayer>::offerTransient(const std::shared_ptr<const std::string> &frame)
{
    // Typing notices are worth nothing late: drop them when the socket lags.
    if (closed_ || queue_.size() >= limits_.maxQueuedFrames / 2 || queuedBytes_ >= limits_.maxQueuedBytes / 2) {
        return;
    }
    // Neither replayed nor stored, so writing it releases no replay budget and counts no delivery;
    // with the default limits, transients are already dropped at 2048 queued frames or 4 MiB.
    enqueue({frame, std::nullopt});
}

template <typename NextLayer>
void WsSession<NextLayer>::enqueue(Outgoing item)
{
    // One frame too many closes the whole socket rather than dropping that frame, so later stored
    // frames never go out ahead of a skipped one.
    if (overBudget(item.text->size())) {
        // Everything stored stays stored; the client gets it on its next connect.
        countLimit(Metrics::Limit::socketBudget);
        spdlog::warn("closing the WebSocket of user {}: {} frames ({} bytes) not taken", loggable(userId()), queue_.size(),
                     queuedBytes_);
        close();
        return;
    }
    queuedBytes_ += item.text->size();
    queue_.push_back(std::move(item));
    // Cancelling wake_ ends the writer's open-ended wait; if the writer is mid-write there is
    // nothing to cancel, and it finds the item on its next loop.
    wake_.cancel();
}

template <typename NextLayer>
void WsSession<NextLayer>::close()
{
    if (closed_) {
        return;
    }
    // Set first, so the cancelled coroutines and any repeated call see the socket as closed.
    closed_ = true;
    wake_.cancel();
    drained_.cancel();
    deadline_.cancel();
    beast::error_code ec;
    // Closing the TCP socket beneath the WebSocket and TLS layers aborts any pending read or write
    // at once, without a closing handshake; errors are ignored.
    auto &socket = beast::get_lowest_layer(socket_).socket();
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket.close(ec);
    // What waits here is stored; let it go now rather than with the last handler.
    releaseReplayBytes(replayHeld_);
    queue_.clear();
    heldDuringReplay_.clear();
    queuedBytes_ = 0;
    // The hub drops its reference; run and writeLoop hold their own until they finish.
    hub_.remove(this);
}

template <typename NextLayer>
asio::awaitable<void> WsSession<NextLayer>::run()
{
    auto self = std::static_pointer_cast<WsSession>(shared_from_this());
    auto executor = co_await asio::this_coro::executor;
    spdlog::info("WebSocket opened for user {}", loggable(userId()));
    // Both coroutines run on this executor, so they interleave with the read loop and share the
    // session's state without locks.
    asio::co_spawn(executor, [self] { return self->writeLoop(); }, asio::detached);
    asio::co_spawn(executor, [self] { return self->replay(); }, asio::detached);

    beast::flat_buffer buffer;
    while (!closed_) {
        beast::error_code ec;
        // A read stays pending so the stream notices the client leaving; an error, including the
        // one from close(), ends the loop.
        co_await socket_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            break;
        }
        buffer.consume(buffer.size()); // clients have nothing to say on this socket
    }
    close();
    spdlog::info("WebSocket closed for user {}", loggable(userId()));
}

// Example with the default limits and bytes of 1 MiB: the replay waits while 64 or more entries
// are queued or more than 3 MiB is queued, but an empty queue never waits, so even one oversized
// frame can go out.
template <typename NextLayer>
asio::awaitable<void> WsSession<NextLayer>::waitForRoom(std::size_t bytes)
{
    // Half the budget at most from the replay, so that live frames still fit.
    while (!closed_ && !queue_.empty() &&
           (queue_.size() >= kReplayPage / 2 || queuedBytes_ + bytes > limits_.maxQueuedBytes / 2)) {
        // drained_ never expires; writeLoop and close() wake the replay by cancelling it.
        drained_.expires_at(asio::steady_timer::time_point::max());
        beast::error_code ec;
        co_await drained_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

template <typename NextLayer>
asio::awaitable<std::size_t> WsSession<NextLayer>::reserveReplayBytes(std::size_t wanted)
{
    // At least one byte, so a socket whose half is already full still moves on, one frame at a
    // time.
    wanted = std::max<std::size_t>(wanted, 1);
    if (!limits_.replays) {
        // Without a relay-wide budget, only the socket's own limits apply.
        co_return closed_ ? 0 : wanted;
    }
    asio::steady_timer retry(socket_.get_executor());
    bool waited = false;
    while (!closed_) {
        if (const std::size_t granted = limits_.replays->take(wanted)) {
            // replayHeld_ is what this socket must give back, frame by frame on write or all at
            // once on close.
            replayHeld_ += granted;
            co_return granted;
        }
        // A socket that holds nothing of the budget still goes on, one frame
        // at a time: sockets that never read cannot stall everyone else's
        // replay, and each holds at most one frame beyond the budget.
        if (replayHeld_ == 0) {
            limits_.replays->takeAnyway(1);
            replayHeld_ += 1;
            co_return 1;
        }
        // The metric counts each blocked reservation once, not each retry.
        if (!waited) {
            waited = true;
            countLimit(Metrics::Limit::replayBudget);
        }
        // Polls, since ReplayBudget offers no way to wake waiters when bytes are given back.
        retry.expires_after(kReplayBudgetRetry);
        beast::error_code ec;
        co_await retry.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // Closed while waiting: nothing was granted, so nothing is held.
    co_return 0;
}

template <typename NextLayer>
void WsSession<NextLayer>::countLimit(Metrics::Limit limit) const
{
    if (limits_.metrics) {
        limits_.metrics->countLimit(limit);
    }
}

template <typename NextLayer>
void WsSession<NextLayer>::releaseReplayBytes(std::size_t bytes)
{
    replayHeld_ -= bytes;
    if (limits_.replays) {
        limits_.replays->give(bytes);
    }
}

template <typename NextLayer>
asio::awaitable<void> WsSession<NextLayer>::replay()
{
    // The last sequence number enqueued; each page starts after it, and it becomes replayedUpTo_
    // at the end.
    std::int64_t after = 0;
    std::size_t replayed = 0;
    try {
        for (;;) {
            // A page fills what is left of the socket's half of its budget,
            // as far as the relay's replay budget allows; it counts in both
            // from the moment it is read.
            const std::size_t half = limits_.maxQueuedBytes / 2;
            co_await waitForRoom(half / 4); // not a page of one frame each time one is written
            // With the defaults, half is 4 MiB: with 1 MiB queued the replay asks for 3 MiB, and
            // with 4 MiB or more queued it asks for 0, which reserveReplayBytes raises to 1.
            const std::size_t granted = co_await reserveReplayBytes(half > queuedBytes_ ? half - queuedBytes_ : 0);
            if (closed_) {
                co_return;
            }
            // Captures copies of the user id, position and grant rather than the session itself.
            auto load = [user = userId(), after, granted](Storage &s) {
                return s.framesFor(user, after, kReplayPage, granted);
            };
            auto page = co_await storage_.run(load);
            if (closed_) {
                co_return; // the grant went back with the socket
            }
            std::size_t pageBytes = 0;
            for (const auto &frame : page) {
                pageBytes += frame.frame.size();
            }
            // Settles the grant against what the page holds: with 1000 granted, a 1200-byte page
            // takes 200 more, and a 600-byte page gives 400 back.
            if (pageBytes > granted) {
                if (limits_.replays) {
                    limits_.replays->takeAnyway(pageBytes - granted);
                }
                replayHeld_ += pageBytes - granted;
            } else {
                releaseReplayBytes(granted - pageBytes);
            }
            // The whole page counts at once, so enqueue's budget check below also sees the frames
            // not yet queued.
            queuedBytes_ += pageBytes;
            for (auto &frame : page) {
                if (closed_) {
                    co_return;
                }
                after = frame.seq;
                queuedBytes_ -= frame.frame.size(); // counted again by enqueue
                // Marked as replayed, so the writer returns each frame's bytes to the budget once
                // it is written.
                enqueue({std::make_shared<const std::string>(std::move(frame.frame)),
                         removedOnWrite(frame.kind, frame.seq), true, true});
            }
            if (closed_) {
                co_return;
            }
            replayed += page.size();
            // A page that is short and also left part of its grant unused means the store has no
            // more; a full page of 128, or one that filled its grant, leads to another read.
            if (page.empty() || (page.size() < kReplayPage && pageBytes < granted)) {
                break;
            }
        }
    } catch (const std::exception &e) {
        spdlog::error("replay for user {} failed: {}", loggable(userId()), loggableError(e.what()));
        // A failed store read ends the socket; its frames stay stored for the next connection.
        close();
        co_return;
    }
    if (replayed > 0) {
        spdlog::info("replayed {} stored frames to user {}", replayed, loggable(userId()));
    }
    // From here on, offerStored sends live frames straight on and skips any seq up to
    // replayedUpTo_.
    replayedUpTo_ = after;
    replaying_ = false;
    // The parked frames' bytes leave the count below, because offerStored's enqueue adds them
    // back.
    auto held = std::move(heldDuringReplay_);
    heldDuringReplay_.clear();
    for (const auto &frame : held) {
        queuedBytes_ -= frame->frame.size();
    }
    // Sorted by sequence number, so parked frames go out in store order after the replayed ones.
    std::sort(held.begin(), held.end(), [](const auto &a, const auto &b) { return a->seq < b->seq; });
    for (const auto &frame : held) {
        offerStored(frame);
    }
    // Behind everything that was stored when the socket opened.
    if (announceCaughtUp_) {
        // Built once per stream type and shared by every session, since the frame never changes.
        static const auto caughtUp = std::make_shared<const std::string>(protocol::CaughtUpFrame{}.toJson().dump());
        enqueue({caughtUp, std::nullopt});
    }
}

template <typename NextLayer>
asio::awaitable<void> WsSession<NextLayer>::writeLoop()
{
    // Keeps the session alive for the whole loop.
    auto self = shared_from_this();
    while (!closed_) {
        if (queue_.empty()) {
            // Waits until enqueue or close() cancels wake_; the error from that cancel is expected
            // and ignored.
            wake_.expires_at(asio::steady_timer::time_point::max());
            beast::error_code ec;
            co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        // The item leaves the queue before the write, but its bytes stay in queuedBytes_ until the
        // write ends.
        Outgoing item = std::move(queue_.front());
        queue_.pop_front();
        // A client that does not take the frame in time is cut off.
        deadline_.expires_after(limits_.writeTimeout);
        // The handler holds only a weak reference, so a pending deadline does not keep a finished
        // session alive; a cancel arrives as an error and returns early.
        deadline_.async_wait([weak = std::weak_ptr<WsConnection>(self), user = userId(),
                              metrics = limits_.metrics](beast::error_code ec) {
            if (ec) {
                return;
            }
            if (auto connection = weak.lock()) {
                if (metrics) {
                    metrics->countLimit(Metrics::Limit::writeTimeout);
                }
                spdlog::warn("closing the WebSocket of user {}: a frame was not taken in time", loggable(user));
                // Closing the socket aborts the write below, which then ends the loop.
                connection->close();
            }
        });
        socket_.text(true);
        beast::error_code ec;
        co_await socket_.async_write(asio::buffer(*item.text), asio::redirect_error(asio::use_awaitable, ec));
        deadline_.cancel();
        // close() already zeroed the counts and returned the replay bytes, so nothing below may
        // subtract them again.
        if (closed_) {
            break;
        }
        queuedBytes_ -= item.text->size();
        if (item.replayed) {
            releaseReplayBytes(item.text->size());
        }
        if (item.stored && !ec && limits_.metrics) {
            limits_.metrics->countFrameDelivered();
        }
        // Lets a replay waiting in waitForRoom check for room again.
        drained_.cancel();
        // The counts are settled before a failed write closes the socket.
        if (ec) {
            close();
            break;
        }
        // Removal is posted only after a successful write.
        if (item.removeSeq) {
            // Nobody waits for this: a receipt left behind is sent once more.
            storage_.post([seq = *item.removeSeq](Storage &s) { s.removeFrame(seq); });
        }
    }
}

// Explicit instantiations for the plain and TLS streams, since the member definitions live only in
// this file.
template class WsSession<beast::tcp_stream>;
template class WsSession<beast::ssl_stream<beast::tcp_stream>>;

} // namespace corvane::relay
