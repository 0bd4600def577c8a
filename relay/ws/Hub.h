#pragma once

#include "storage/Storage.h"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane::relay {

class WsConnection;

// The open WebSockets by user id. A user may have several at once; every one
// gets every frame. Any network thread may push: each frame is handed to the
// thread its connection lives on.
class Hub {
public:
    // Told of every stored frame pushed, every passing frame pushed and every
    // socket added (to tell other relay nodes). Called on the pushing thread.
    class Listener {
    public:
        virtual ~Listener() = default;
        // The frame as stored (its number set), for nodes that can hand it on.
        virtual void frameStored(const std::string &userId, const StoredFrame &frame) = 0;
        virtual void userConnected(const std::string &userId) = 0;
        virtual void transientPushed(const std::string &userId, const std::string &frame) = 0;
    };
    // Set before the first connection; never changed afterwards.
    void setListener(Listener *listener) { listener_ = listener; }

    void add(const std::shared_ptr<WsConnection> &connection);
    void remove(const WsConnection *connection);
    // How many WebSockets are open, all users together.
    std::size_t socketCount() const;
    // How many WebSockets the user has open.
    std::size_t socketsOf(const std::string &userId) const;

    // A frame that is also stored (replayed on reconnect until removed).
    void pushStored(const std::string &userId, StoredFrame frame);
    // A stored frame learnt from elsewhere: offered to the sockets here only.
    void pushStoredLocally(const std::string &userId, StoredFrame frame);
    bool hasConnections(const std::string &userId) const;
    // The users with a socket here, sorted.
    std::vector<std::string> connectedUsers() const;
    // A frame that is only ever pushed (typing notices).
    void pushTransient(const std::string &userId, std::string frame);
    // A passing frame learnt from elsewhere: offered to the sockets here only.
    void pushTransientLocally(const std::string &userId, std::string frame);

    void closeAll();

private:
    std::vector<std::shared_ptr<WsConnection>> connectionsOf(const std::string &userId) const;

    Listener *listener_ = nullptr;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::vector<std::shared_ptr<WsConnection>>> byUser_;
};

} // namespace corvane::relay
