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
    void add(const std::shared_ptr<WsConnection> &connection);
    void remove(const WsConnection *connection);
    // How many WebSockets the user has open.
    std::size_t socketsOf(const std::string &userId) const;

    // A frame that is also stored (replayed on reconnect until removed).
    void pushStored(const std::string &userId, StoredFrame frame);
    // A frame that is only ever pushed (typing notices).
    void pushTransient(const std::string &userId, std::string frame);

    void closeAll();

private:
    std::vector<std::shared_ptr<WsConnection>> connectionsOf(const std::string &userId) const;

    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::vector<std::shared_ptr<WsConnection>>> byUser_;
};

} // namespace corvane::relay
