// "/ack/receipt" and "/prekey/status/<user>": a client confirming that it has
// stored a receipt, and a client asking how much of its bundle is left.
#include "api/RelayApi.h"
#include "log/LogText.h"
#include "protocol/RelayAnswers.h"
#include "storage/StorageWorker.h"

#include <spdlog/spdlog.h>

namespace corvane::relay {

namespace asio = boost::asio;

asio::awaitable<Response> RelayApi::ackReceipt(const Request &request)
{
    Json body = parseObjectBody(request);
    const std::string userId = requireText(body, "user_id");
    const std::string messageId = requireText(body, "message_id");
    Actor actor = co_await authorize(request, userId);
    auto remove = [user = actor.userId, messageId](Storage &s) {
        return s.removeReceiptFrames(user, messageId);
    };
    const std::int64_t removed = co_await storage_.run(remove);
    spdlog::debug("user {} took {} receipt(s) for message {}", loggable(actor.userId), removed, loggable(messageId));
    // Acknowledging twice (a retry after a lost answer) is not an error.
    co_return jsonResponse(request, http::status::ok, okBody());
}

asio::awaitable<Response> RelayApi::preKeyStatus(const Request &request, const std::string &userId)
{
    // A user's own count only: it tells how often the bundle was fetched.
    co_await authorize(request, userId);
    auto count = [userId](Storage &s) { return s.countOneTimePreKeys(userId); };
    const std::optional<std::int64_t> left = co_await storage_.run(count);
    const protocol::PreKeyStatusAnswer answer{userId, left.has_value(), left.value_or(0)};
    co_return jsonResponse(request, http::status::ok, answer.toJson());
}

} // namespace corvane::relay
