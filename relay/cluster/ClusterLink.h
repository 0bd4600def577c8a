#pragma once

#include "cluster/RedisBus.h"
#include "ws/Hub.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace corvane::relay {

class Metrics;
class StorageWorker;

// Lets several relay nodes on one shared store serve users together. The
// queue itself lives in the store; the bus only carries hints:
//   "mail USER SEQ NODE"    a frame for USER was stored (sequence SEQ) by NODE
//   "mail USER SEQ NODE KIND CREATED_MS ID_LENGTH ID FRAME"
//                           the same with the frame itself (up to 64 KiB of
//                           frame text), so that a node with a socket of
//                           USER offers it without reading the store
//   "online USER NODE"      USER opened a WebSocket on NODE
//   "pass USER NODE FRAME"  a frame that is never stored (a typing notice)
//                           for USER, to be written to USER's sockets as is
// On a mail hint for a user with a socket here, the node offers the frame the
// hint carries, or else reads the user's stored frames from SEQ on, and
// offers those its sockets have not had. The store stays the truth: an
// acknowledgement removes the frame there, and a lost hint is made up for by
// the replay on connect and the sweep. A
// periodic sweep (and one after every reconnect to the bus) does the same for
// every user connected here, so a hint that never arrives only delays.
class ClusterLink final : public Hub::Listener {
public:
    ClusterLink(RedisBus::Address bus, Hub &hub, StorageWorker &storage, boost::asio::io_context &io,
                std::chrono::milliseconds sweepEvery = std::chrono::seconds(5), Metrics *metrics = nullptr);

    // Frames up to this size travel inside their hint.
    static constexpr std::size_t kHintedFrameBytes = 64 * 1024;
    ~ClusterLink() override;

    const std::string &nodeId() const { return nodeId_; }
    bool busConnected() const { return bus_.subscribed(); }
    void start();
    void stop();

    // Hub::Listener (any network thread).
    void frameStored(const std::string &userId, const StoredFrame &frame) override;
    void userConnected(const std::string &userId) override;
    void transientPushed(const std::string &userId, const std::string &frame) override;

private:
    void onMessage(const std::string &message);
    void onMail(const std::string &userId, std::istream &in);
    void sweep();
    boost::asio::awaitable<void> offer(std::string userId, std::int64_t afterSeq);
    boost::asio::awaitable<void> sweepLoop();
    // True the first time seq is seen for the user (and remembers it).
    bool firstOffer(const std::string &userId, std::int64_t seq);

    std::string nodeId_;
    Hub &hub_;
    StorageWorker &storage_;
    boost::asio::io_context &io_;
    std::chrono::milliseconds sweepEvery_;
    boost::asio::steady_timer sweepTimer_;
    Metrics *metrics_;
    RedisBus bus_;
    bool stopping_ = false;

    std::mutex mutex_;
    // Per user connected here: the stored frames already offered to its sockets.
    std::map<std::string, std::set<std::int64_t>> offered_;
};

} // namespace corvane::relay
