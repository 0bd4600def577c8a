#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

struct redisContext;

namespace corvane::relay {

// Messages between relay nodes over one Redis publish/subscribe channel.
// Publishing never blocks the caller: messages go out from a thread of their
// own, in order, and are dropped while Redis is away (they are hints only).
// A second thread listens and hands every message to the handler on the
// given executor. Both reconnect by themselves with a growing delay; each
// time the subscription is (re)established the handler for it is called,
// since messages sent meanwhile are lost.
class RedisBus {
public:
    struct Address {
        std::string host;
        std::uint16_t port = 6379;
    };
    // "redis://HOST:PORT" (the port may be left out); nothing when malformed.
    static std::optional<Address> parseUrl(std::string_view url);

    using MessageHandler = std::function<void(std::string message)>;
    using SubscribedHandler = std::function<void()>;

    RedisBus(Address address, std::string channel, boost::asio::any_io_executor executor,
             MessageHandler onMessage, SubscribedHandler onSubscribed);
    ~RedisBus();
    RedisBus(const RedisBus &) = delete;
    RedisBus &operator=(const RedisBus &) = delete;

    void start();
    void stop();
    void publish(std::string message);
    // Whether the subscription is up: hints from other nodes arrive.
    bool subscribed() const { return subscribed_; }

private:
    void publishLoop();
    void subscribeLoop();
    redisContext *connect(bool &outage, const char *role);
    // Waits for the delay or stop(); false once stopping.
    bool pause(std::chrono::milliseconds delay);

    Address address_;
    std::string channel_;
    boost::asio::any_io_executor executor_;
    MessageHandler onMessage_;
    SubscribedHandler onSubscribed_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> outgoing_;
    bool stopping_ = false;
    std::atomic<bool> subscribed_{false};
    int subscriberFd_ = -1; // shut down by stop() to end a blocking read
    std::thread publisher_;
    std::thread subscriber_;
};

} // namespace corvane::relay
