/*
 * Runs a Redis publish/subscribe link on two dedicated threads. publish() adds messages to a
 * bounded deque that publishLoop drains in pipelined batches. subscribeLoop holds a SUBSCRIBE
 * connection and posts each received message, and a notice after each successful subscription, to
 * the given executor. Both loops reconnect after a failure with a backoff that starts at 100 ms
 * and doubles up to 2 s, while mutex_ and wake_ guard the queue, the stop flag and the
 * subscriber's socket.
 */
#include "cluster/RedisBus.h"

#include <boost/asio/post.hpp>
#include <hiredis/hiredis.h>
#include <spdlog/spdlog.h>

#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <vector>

namespace corvane::relay {

namespace {

constexpr std::chrono::milliseconds kFirstBackoff{100};
constexpr std::chrono::milliseconds kMaxBackoff{2000};
// Queue bound: past it, publish() drops the oldest message.
constexpr std::size_t kMaxOutgoing = 100000;
// At most this many PUBLISH commands per round trip.
constexpr std::size_t kMaxPipeline = 512;

struct ContextFree {
    void operator()(redisContext *c) const { redisFree(c); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;

struct ReplyFree {
    void operator()(redisReply *r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// Starting from 0 this gives 100, 200, 400, 800, 1600, then 2000 ms for every retry after.
std::chrono::milliseconds grow(std::chrono::milliseconds backoff)
{
    return std::min(kMaxBackoff, std::max(kFirstBackoff, backoff * 2));
}

} // namespace

std::optional<RedisBus::Address> RedisBus::parseUrl(std::string_view url)
{
    constexpr std::string_view scheme = "redis://";
    if (!url.starts_with(scheme)) {
        return std::nullopt;
    }
    url.remove_prefix(scheme.size());
    if (!url.empty() && url.back() == '/') {
        url.remove_suffix(1);
    }
    Address address;
    // rfind takes the last colon as the port separator.
    auto colon = url.rfind(':');
    std::string_view host = url.substr(0, colon);
    if (colon != std::string_view::npos) {
        auto port = url.substr(colon + 1);
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
            return std::nullopt;
        }
        address.port = static_cast<std::uint16_t>(value);
    }
    // Characters that would mark a path, credentials, a query or a fragment refuse the URL.
    if (host.empty() || host.find_first_of("/@?# ") != std::string_view::npos) {
        return std::nullopt;
    }
    address.host = std::string(host);
    return address;
}

RedisBus::RedisBus(Address address, std::string channel, boost::asio::any_io_executor executor,
                   MessageHandler onMessage, SubscribedHandler onSubscribed)
    : address_(std::move(address)), channel_(std::move(channel)), executor_(std::move(executor)),
      onMessage_(std::move(onMessage)), onSubscribed_(std::move(onSubscribed))
{
}

RedisBus::~RedisBus()
{
    stop();
}

void RedisBus::start()
{
    publisher_ = std::thread([this] { publishLoop(); });
    subscriber_ = std::thread([this] { subscribeLoop(); });
}

void RedisBus::stop()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // shutdown makes the subscriber's blocking redisGetReply fail so its loop can see
        // stopping_; doing it under the lock keeps it off a descriptor the loop has already given
        // up.
        if (subscriberFd_ >= 0) {
            ::shutdown(subscriberFd_, SHUT_RDWR);
        }
    }
    wake_.notify_all();
    // joinable lets stop() run again from the destructor after an explicit call, or before
    // start().
    if (publisher_.joinable()) {
        publisher_.join();
    }
    if (subscriber_.joinable()) {
        subscriber_.join();
    }
}

void RedisBus::publish(std::string message)
{
    {
        std::lock_guard lock(mutex_);
        // After stop() every new message is dropped.
        if (stopping_) {
            return;
        }
        if (outgoing_.size() >= kMaxOutgoing) {
            outgoing_.pop_front(); // the oldest hint is the least useful
        }
        outgoing_.push_back(std::move(message));
    }
    wake_.notify_all();
}

bool RedisBus::pause(std::chrono::milliseconds delay)
{
    std::unique_lock lock(mutex_);
    // Returns false as soon as stop is requested, cutting a backoff short.
    wake_.wait_for(lock, delay, [this] { return stopping_; });
    return !stopping_;
}

redisContext *RedisBus::connect(bool &outage, const char *role)
{
    // Connect timeout of 2 seconds.
    timeval timeout{2, 0};
    redisContext *c = redisConnectWithTimeout(address_.host.c_str(), address_.port, timeout);
    if (c == nullptr || c->err != 0) {
        // The outage flag logs only the first failure of a series, and the restoration once when
        // it ends.
        if (!outage) {
            spdlog::error("Redis at {}:{} unreachable ({}): {}", address_.host, address_.port, role,
                          c ? c->errstr : "out of memory");
        }
        outage = true;
        if (c) {
            redisFree(c);
        }
        return nullptr;
    }
    if (outage) {
        spdlog::info("Redis connection restored ({})", role);
    }
    outage = false;
    return c;
}

void RedisBus::publishLoop()
{
    pthread_setname_np(pthread_self(), "relay-bus-pub");
    Context context;
    bool outage = false;
    std::chrono::milliseconds backoff{0};
    for (;;) {
        std::vector<std::string> batch;
        {
            std::unique_lock lock(mutex_);
            // Sleeps until there is work or a stop; messages still queued at stop are dropped.
            wake_.wait(lock, [this] { return stopping_ || !outgoing_.empty(); });
            if (stopping_) {
                return;
            }
            while (!outgoing_.empty() && batch.size() < kMaxPipeline) {
                batch.push_back(std::move(outgoing_.front()));
                outgoing_.pop_front();
            }
        }
        // When the connection fails, the batch already taken from the queue is discarded, not put
        // back.
        if (!context) {
            context.reset(connect(outage, "publisher"));
            if (!context) {
                // Nobody would get these: the other nodes' sweeps pick up what they announced.
                backoff = grow(backoff);
                if (!pause(backoff)) {
                    return;
                }
                continue;
            }
            backoff = std::chrono::milliseconds{0};
        }
        // Pipelined: one round trip for everything waiting.
        bool failed = false;
        for (const auto &message : batch) {
            if (redisAppendCommand(context.get(), "PUBLISH %b %b", channel_.data(), channel_.size(), message.data(),
                                   message.size()) != REDIS_OK) {
                failed = true;
                break;
            }
        }
        // One reply per appended command; the first redisGetReply sends the buffered commands, and
        // each reply is freed as its loop iteration ends.
        for (std::size_t i = 0; !failed && i < batch.size(); ++i) {
            void *raw = nullptr;
            if (redisGetReply(context.get(), &raw) != REDIS_OK) {
                failed = true;
            }
            Reply reply(static_cast<redisReply *>(raw));
        }
        if (failed) {
            spdlog::error("Redis connection lost (publisher): {}", context->errstr);
            outage = true;
            // The failed batch is lost; the next batch opens a new connection.
            context.reset();
        }
    }
}

void RedisBus::subscribeLoop()
{
    pthread_setname_np(pthread_self(), "relay-bus-sub");
    bool outage = false;
    std::chrono::milliseconds backoff{0};
    for (;;) {
        Context context(connect(outage, "subscriber"));
        if (context) {
            {
                std::lock_guard lock(mutex_);
                // Checking stopping_ and recording the descriptor under one lock means that either
                // stop() sees the descriptor to shut down or this loop sees the flag.
                if (stopping_) {
                    return;
                }
                subscriberFd_ = context->fd;
            }
            Reply subscribed(static_cast<redisReply *>(
                redisCommand(context.get(), "SUBSCRIBE %b", channel_.data(), channel_.size())));
            if (subscribed && subscribed->type != REDIS_REPLY_ERROR) {
                backoff = std::chrono::milliseconds{0};
                subscribed_ = true;
                // Posted once per successful subscription, so ClusterLink sweeps after every
                // reconnect.
                boost::asio::post(executor_, onSubscribed_);
                for (;;) {
                    void *raw = nullptr;
                    if (redisGetReply(context.get(), &raw) != REDIS_OK) {
                        break;
                    }
                    Reply reply(static_cast<redisReply *>(raw));
                    // Pushed messages are three-element arrays ("message", channel, payload); any
                    // other reply is ignored. The payload is copied because the reply is freed
                    // when this iteration ends.
                    if (reply && reply->type == REDIS_REPLY_ARRAY && reply->elements == 3 &&
                        reply->element[2]->type == REDIS_REPLY_STRING &&
                        std::string_view(reply->element[0]->str, reply->element[0]->len) == "message") {
                        boost::asio::post(executor_, [this, text = std::string(reply->element[2]->str,
                                                                               reply->element[2]->len)]() mutable {
                            onMessage_(std::move(text));
                        });
                    }
                }
            }
            subscribed_ = false;
            {
                std::lock_guard lock(mutex_);
                // Cleared under the lock before the context and its socket are freed at the end of
                // this iteration.
                subscriberFd_ = -1;
                if (stopping_) {
                    return;
                }
            }
            // err is 0 when the connection stayed up but SUBSCRIBE gave an error reply or no
            // reply.
            spdlog::error("Redis connection lost (subscriber): {}", context->err ? context->errstr : "refused");
            outage = true;
        }
        // Backoff follows both a failed connect and a lost subscription; it resets to 0 only on a
        // successful subscribe, so the first retry after a loss waits 100 ms.
        backoff = grow(backoff);
        if (!pause(backoff)) {
            return;
        }
    }
}

} // namespace corvane::relay
