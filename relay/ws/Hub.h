#pragma once

#include "storage/Storage.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane::relay {

class WsConnection;

// The open WebSockets by user id. A user may have several at once; every one
// gets every frame.
class Hub {
public:
    void add(const std::shared_ptr<WsConnection> &connection);
    void remove(const WsConnection *connection);
    bool isConnected(const std::string &userId) const;

    // A frame that is also stored (replayed on reconnect until removed).
    void pushStored(const std::string &userId, const StoredFrame &frame);
    // A frame that is only ever pushed (typing notices).
    void pushTransient(const std::string &userId, const std::string &frame);

    void closeAll();
    std::size_t connectionCount() const;

private:
    std::unordered_map<std::string, std::vector<std::shared_ptr<WsConnection>>> byUser_;
};

} // namespace corvane::relay
