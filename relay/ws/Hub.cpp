/*
 * Keeps each live WebSocket connection under its user's id, guarded by one mutex, and fans frames
 * out to them. A push first tells the optional listener, then copies the user's connections out
 * under the lock and dispatches the offer onto each connection's own executor, so no connection
 * code runs while the mutex is held. Removing a user's last connection deletes the user's entry,
 * which hasConnections and connectedUsers rely on.
 */
#include "ws/Hub.h"

#include "ws/WsConnection.h"

#include <boost/asio/dispatch.hpp>

#include <algorithm>

namespace corvane::relay {

namespace asio = boost::asio;

void Hub::add(const std::shared_ptr<WsConnection> &connection)
{
    {
        std::lock_guard lock(mutex_);
        byUser_[connection->userId()].push_back(connection);
    }
    // The listener hears of the connection only after the lock is released, so it can call back
    // into the hub without deadlocking on the mutex.
    if (listener_) {
        listener_->userConnected(connection->userId());
    }
}

void Hub::remove(const WsConnection *connection)
{
    std::lock_guard lock(mutex_);
    auto it = byUser_.find(connection->userId());
    if (it == byUser_.end()) {
        return;
    }
    // Matches by address, so the user's other connections stay. A connection that is not found
    // leaves the map as it was.
    std::erase_if(it->second, [&](const auto &c) { return c.get() == connection; });
    if (it->second.empty()) {
        byUser_.erase(it);
    }
}

std::size_t Hub::socketCount() const
{
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto &[user, connections] : byUser_) {
        count += connections.size();
    }
    return count;
}

std::size_t Hub::socketsOf(const std::string &userId) const
{
    std::lock_guard lock(mutex_);
    auto it = byUser_.find(userId);
    return it == byUser_.end() ? 0 : it->second.size();
}

std::vector<std::shared_ptr<WsConnection>> Hub::connectionsOf(const std::string &userId) const
{
    // A copy: offering a frame may close a connection, which removes it here.
    std::lock_guard lock(mutex_);
    auto it = byUser_.find(userId);
    return it == byUser_.end() ? std::vector<std::shared_ptr<WsConnection>>{} : it->second;
}

void Hub::pushStored(const std::string &userId, StoredFrame frame)
{
    if (listener_) {
        listener_->frameStored(userId, frame);
    }
    pushStoredLocally(userId, std::move(frame));
}

bool Hub::hasConnections(const std::string &userId) const
{
    std::lock_guard lock(mutex_);
    return byUser_.contains(userId);
}

std::vector<std::string> Hub::connectedUsers() const
{
    std::vector<std::string> users;
    {
        std::lock_guard lock(mutex_);
        users.reserve(byUser_.size());
        for (const auto &entry : byUser_) {
            users.push_back(entry.first);
        }
    }
    // Sorted after the lock is released, so callers get a stable order and the sort adds no time
    // under the lock.
    std::sort(users.begin(), users.end());
    return users;
}

void Hub::pushStoredLocally(const std::string &userId, StoredFrame frame)
{
    auto connections = connectionsOf(userId);
    if (connections.empty()) {
        return;
    }
    // One shared copy of the frame serves all the connections, rather than one copy each.
    auto shared = std::make_shared<const StoredFrame>(std::move(frame));
    for (auto &c : connections) {
        auto executor = c->executor();
        asio::dispatch(executor, [c = std::move(c), shared] { c->offerStored(shared); });
    }
}

void Hub::pushTransient(const std::string &userId, std::string frame)
{
    if (listener_) {
        listener_->transientPushed(userId, frame);
    }
    pushTransientLocally(userId, std::move(frame));
}

void Hub::pushTransientLocally(const std::string &userId, std::string frame)
{
    auto connections = connectionsOf(userId);
    if (connections.empty()) {
        return;
    }
    auto shared = std::make_shared<const std::string>(std::move(frame));
    for (auto &c : connections) {
        auto executor = c->executor();
        asio::dispatch(executor, [c = std::move(c), shared] { c->offerTransient(shared); });
    }
}

void Hub::closeAll()
{
    // The whole map is taken and emptied under the lock, so connections that close afterwards find
    // nothing to remove. The closing itself runs on each connection's executor, outside the lock.
    decltype(byUser_) all;
    {
        std::lock_guard lock(mutex_);
        all = std::move(byUser_);
        byUser_.clear();
    }
    for (auto &[user, connections] : all) {
        for (auto &c : connections) {
            auto executor = c->executor();
            asio::dispatch(executor, [c = std::move(c)] { c->close(); });
        }
    }
}

} // namespace corvane::relay
