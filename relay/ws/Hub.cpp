#include "ws/Hub.h"

#include "ws/WsConnection.h"

#include <algorithm>

namespace corvane::relay {

void Hub::add(const std::shared_ptr<WsConnection> &connection)
{
    byUser_[connection->userId()].push_back(connection);
}

void Hub::remove(const WsConnection *connection)
{
    auto it = byUser_.find(connection->userId());
    if (it == byUser_.end()) {
        return;
    }
    std::erase_if(it->second, [&](const auto &c) { return c.get() == connection; });
    if (it->second.empty()) {
        byUser_.erase(it);
    }
}

bool Hub::isConnected(const std::string &userId) const
{
    return byUser_.contains(userId);
}

void Hub::pushStored(const std::string &userId, const StoredFrame &frame)
{
    auto it = byUser_.find(userId);
    if (it == byUser_.end()) {
        return;
    }
    auto connections = it->second; // offer() may close and remove a connection
    for (const auto &c : connections) {
        c->offerStored(frame);
    }
}

void Hub::pushTransient(const std::string &userId, const std::string &frame)
{
    auto it = byUser_.find(userId);
    if (it == byUser_.end()) {
        return;
    }
    auto connections = it->second;
    for (const auto &c : connections) {
        c->offerTransient(frame);
    }
}

void Hub::closeAll()
{
    auto all = std::move(byUser_);
    byUser_.clear();
    for (auto &[user, connections] : all) {
        for (auto &c : connections) {
            c->close();
        }
    }
}

std::size_t Hub::connectionCount() const
{
    std::size_t n = 0;
    for (const auto &[user, connections] : byUser_) {
        n += connections.size();
    }
    return n;
}

} // namespace corvane::relay
