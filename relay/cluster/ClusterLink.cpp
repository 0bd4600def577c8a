/*
 * Joins the local Hub to other relay nodes through a Redis channel. Hub events (a stored frame, a
 * new connection, a transient push) are published as text hints tagged with this node's random id.
 * Incoming hints reach onMessage on io_ and, for users with sockets here, become local pushes,
 * either straight from the hint or through offer(), which pages the user's stored frames from the
 * storage worker. firstOffer() keeps a per-user set of sequence numbers under mutex_, so a frame
 * goes to local sockets once whichever path finds it. A timer-driven sweep, also run after every
 * bus subscription, offers stored frames again for each connected user.
 */
#include "cluster/ClusterLink.h"
#include "log/LogText.h"
#include "metrics/Metrics.h"

#include "storage/StorageWorker.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sodium.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>
#include <sstream>

namespace corvane::relay {

namespace asio = boost::asio;

namespace {

constexpr const char *kChannel = "corvane-relay-hints";
// Frames per storage read in offer().
constexpr std::size_t kOfferPage = 256;
// A page read for an offer stops at the frame that brings it to this many
// bytes: a sweep over users with long backlogs of large frames holds one
// such page at a time, not 256 frames of up to a request body each.
constexpr std::size_t kOfferPageBytes = 4 * 1024 * 1024;
// Offered sequence numbers remembered per user; older ones fall out first
// (at worst a frame is offered twice, which delivery at least once allows).
constexpr std::size_t kRememberedPerUser = 8192;

// 6 random bytes as 12 lowercase hex digits; hints carrying this id are dropped on receipt.
std::string randomNodeId()
{
    unsigned char bytes[6];
    randombytes_buf(bytes, sizeof bytes);
    static constexpr char hex[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes) {
        id += hex[b >> 4];
        id += hex[b & 15];
    }
    return id;
}

} // namespace

// The bus posts both callbacks to io's executor: onMessage for each message, and sweep after each
// successful subscription.
ClusterLink::ClusterLink(RedisBus::Address bus, Hub &hub, StorageWorker &storage, asio::io_context &io,
                         std::chrono::milliseconds sweepEvery, Metrics *metrics)
    : nodeId_(randomNodeId()), hub_(hub), storage_(storage), io_(io), sweepEvery_(sweepEvery), sweepTimer_(io),
      metrics_(metrics),
      bus_(std::move(bus), kChannel, io.get_executor(), [this](std::string m) { onMessage(m); },
           [this] { sweep(); })
{
}

ClusterLink::~ClusterLink()
{
    // Stops and joins the bus threads before the members their callbacks reach are destroyed.
    bus_.stop();
}

void ClusterLink::start()
{
    bus_.start();
    // sweepLoop runs until stop() sets stopping_.
    asio::co_spawn(io_, sweepLoop(), asio::detached);
}

void ClusterLink::stop()
{
    // stopping_ and the timer are changed on io_, where sweep and sweepLoop read them.
    asio::post(io_, [this] {
        stopping_ = true;
        sweepTimer_.cancel();
    });
    bus_.stop();
}

void ClusterLink::frameStored(const std::string &userId, const StoredFrame &frame)
{
    // Marking the sequence number as offered here keeps a later sweep on this node from offering
    // it again.
    if (hub_.hasConnections(userId)) {
        firstOffer(userId, frame.seq); // the hub offers it to the sockets here
    }
    std::string hint = "mail " + userId + " " + std::to_string(frame.seq) + " " + nodeId_;
    // Larger frames get the short hint and receivers read the store; a small one gives e.g. "mail
    // alice 42 NODE 0 1700 3 m-1 FRAME", where the id length lets the id be read exactly.
    if (frame.frame.size() <= kHintedFrameBytes) {
        hint += " " + std::to_string(static_cast<int>(frame.kind)) + " " + std::to_string(frame.createdMs) + " " +
                std::to_string(frame.messageId.size()) + " " + frame.messageId + " " + frame.frame;
    }
    bus_.publish(hint);
}

void ClusterLink::userConnected(const std::string &userId)
{
    bus_.publish("online " + userId + " " + nodeId_);
}

void ClusterLink::transientPushed(const std::string &userId, const std::string &frame)
{
    // Lost with Redis, like the notice itself when nobody is connected.
    bus_.publish("pass " + userId + " " + nodeId_ + " " + frame);
}

bool ClusterLink::firstOffer(const std::string &userId, std::int64_t seq)
{
    std::lock_guard lock(mutex_);
    auto &seen = offered_[userId];
    // insert reports false when the number is already in the set.
    if (!seen.insert(seq).second) {
        return false;
    }
    if (seen.size() > kRememberedPerUser) {
        // A std::set orders by value, so its lowest sequence number is dropped, not the earliest
        // inserted.
        seen.erase(seen.begin());
    }
    return true;
}

void ClusterLink::onMessage(const std::string &message)
{
    // Fields are separated by whitespace; a hint of any other kind falls through all branches and
    // is ignored.
    std::istringstream in(message);
    std::string kind, userId;
    in >> kind >> userId;
    if (kind == "mail") {
        onMail(userId, in);
    } else if (kind == "pass") {
        std::string node;
        in >> node;
        // in.get() consumes the single space after NODE, so everything after it, spaces included,
        // becomes the frame unchanged.
        if (!in || node == nodeId_ || in.get() != ' ' || !hub_.hasConnections(userId)) {
            return;
        }
        std::string frame(std::istreambuf_iterator<char>(in), {});
        hub_.pushTransientLocally(userId, std::move(frame));
    } else if (kind == "online") {
        std::string node;
        in >> node;
        if (in && node != nodeId_) {
            spdlog::debug("user {} connected on node {}", loggable(userId), loggable(node));
        }
    }
}

namespace {

// The frame a mail hint carries after "SEQ NODE", if it carries one whole.
std::optional<StoredFrame> hintedFrame(std::istream &in)
{
    int kind = -1;
    StoredFrame frame;
    std::size_t idLength = 0;
    // Bounding idLength by kHintedFrameBytes before resize caps the id allocation at 64 KiB.
    if (!(in >> kind >> frame.createdMs >> idLength) || in.get() != ' ' || idLength > ClusterLink::kHintedFrameBytes) {
        return std::nullopt;
    }
    // Only the message and receipt kinds are accepted; any other number makes the hint count as a
    // short one.
    if (kind != static_cast<int>(StoredFrameKind::message) && kind != static_cast<int>(StoredFrameKind::receipt)) {
        return std::nullopt;
    }
    frame.kind = static_cast<StoredFrameKind>(kind);
    frame.messageId.resize(idLength);
    if (!in.read(frame.messageId.data(), static_cast<std::streamsize>(idLength)) || in.get() != ' ') {
        return std::nullopt;
    }
    frame.frame.assign(std::istreambuf_iterator<char>(in), {});
    // A hint with no frame text after the id is treated as a short hint.
    if (frame.frame.empty()) {
        return std::nullopt;
    }
    return frame;
}

} // namespace

void ClusterLink::onMail(const std::string &userId, std::istream &in)
{
    std::int64_t seq = 0;
    std::string node;
    in >> seq >> node;
    if (!in || node == nodeId_ || !hub_.hasConnections(userId)) {
        return;
    }
    // A whole frame in the hint is pushed without reading the store; otherwise the store is read
    // from SEQ onward.
    if (auto frame = hintedFrame(in)) {
        frame->seq = seq;
        frame->recipient = userId;
        if (firstOffer(userId, seq)) {
            if (metrics_) {
                metrics_->countFrameFromHint();
            }
            hub_.pushStoredLocally(userId, std::move(*frame));
        }
        return;
    }
    // seq - 1 because offer() reads frames after afterSeq, so the read starts at seq itself.
    asio::co_spawn(io_, offer(userId, seq - 1), asio::detached);
}

void ClusterLink::sweep()
{
    if (stopping_) {
        return;
    }
    // binary_search below needs users to be in sorted order.
    auto users = hub_.connectedUsers();
    {
        // Forget users no longer connected here.
        std::lock_guard lock(mutex_);
        // Dropping a departed user's set means a later connection of that user starts with nothing
        // marked as offered.
        std::erase_if(offered_, [&](const auto &entry) {
            return !std::binary_search(users.begin(), users.end(), entry.first);
        });
    }
    for (auto &user : users) {
        // Reading from 0 covers every stored frame; firstOffer filters out the ones already
        // offered.
        asio::co_spawn(io_, offer(std::move(user), 0), asio::detached);
    }
}

asio::awaitable<void> ClusterLink::offer(std::string userId, std::int64_t afterSeq)
{
    try {
        for (;;) {
            // Captures userId and the current afterSeq by value, so each page reads after the last
            // frame of the one before.
            auto load = [userId, afterSeq](Storage &s) {
                return s.framesFor(userId, afterSeq, kOfferPage, kOfferPageBytes);
            };
            auto frames = co_await storage_.run(load);
            std::size_t bytes = 0;
            for (auto &frame : frames) {
                bytes += frame.frame.size();
                // afterSeq advances past frames firstOffer skips as well, so no page repeats a
                // frame.
                afterSeq = frame.seq;
                if (firstOffer(userId, frame.seq)) {
                    hub_.pushStoredLocally(userId, std::move(frame));
                }
            }
            // A short page (fewer than 256 frames and under 4 MiB) ends the loop; a page of 256
            // frames, or one cut off at the byte limit, is followed by another read.
            if (frames.empty() || (frames.size() < kOfferPage && bytes < kOfferPageBytes)) {
                break;
            }
        }
    } catch (const std::exception &e) {
        // The next hint or sweep tries again.
        spdlog::warn("could not read the stored frames of user {}: {}", loggable(userId), loggableError(e.what()));
    }
}

asio::awaitable<void> ClusterLink::sweepLoop()
{
    while (!stopping_) {
        sweepTimer_.expires_after(sweepEvery_);
        boost::system::error_code ec;
        // redirect_error keeps a cancelled wait from throwing; stopping_, not the error code,
        // decides whether to sweep.
        co_await sweepTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (stopping_) {
            break;
        }
        sweep();
    }
}

} // namespace corvane::relay
