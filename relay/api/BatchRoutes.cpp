// "/send/batch": frames of one sender to several recipients, stored in one
// transaction, each recipient's result answered.
#include "Clock.h"
#include "api/RelayApi.h"
#include "protocol/Frames.h"
#include "protocol/ProtocolError.h"
#include "protocol/SendBatch.h"
#include "storage/StorageWorker.h"
#include "ws/Hub.h"

#include <spdlog/spdlog.h>

#include <utility>
#include <vector>

namespace corvane::relay {

namespace asio = boost::asio;

// Validates every item and checks that all items share one sender key before authorizing, then
// stores all frames in one storage job and pushes each stored frame to its recipient.
asio::awaitable<Response> RelayApi::sendBatch(const Request &request)
{
    // One receive time stamps every frame of the batch and goes into each message frame's text.
    const std::int64_t receivedMs = nowMs();
    const protocol::SendBatchRequest batch = protocol::SendBatchRequest::fromJson(parseObjectBody(request));

    std::vector<StoredFrame> frames;
    frames.reserve(batch.messages.size());
    std::string senderKey;
    for (const protocol::BatchItem &item : batch.messages) {
        StoredFrame frame = std::visit(
            [&](const auto &record) {
                // The sender comes from the records' key, not from a header: the first item sets
                // senderKey and each later item must match it, e.g. items keyed A, A, B fail on
                // the third with 400.
                const std::string key = protocol::senderKeyOf(record);
                if (record.to.empty() || record.id.empty() || key.empty()) {
                    throw ApiError(http::status::bad_request, "\"to\", \"id\" and the sender key must not be empty");
                }
                if (!senderKey.empty() && key != senderKey) {
                    throw ApiError(http::status::bad_request, "every frame of a batch has the same sender");
                }
                senderKey = key;
                StoredFrame stored;
                stored.recipient = record.to;
                stored.kind = StoredFrameKind::message;
                stored.messageId = record.id;
                stored.frame = protocol::messageFrameFor(record, receivedMs).toText();
                stored.createdMs = receivedMs;
                return stored;
            },
            item);
        frames.push_back(std::move(frame));
    }

    Actor actor = co_await authorize(request, protocol::userIdOfKey(senderKey));
    // Authorizing the id derived from the key is not enough: the user's stored X25519 key must
    // also equal the key the frames carry, or the request is refused with 403.
    if (actor.record->x25519PublicKey != senderKey) {
        throw ApiError(http::status::forbidden, "the sender key is not the sending user's key");
    }

    const std::int64_t maxFrames = config_.maxStoredFramesPerUser;
    const std::int64_t maxBytes = config_.maxStoredBytesPerUser;
    const std::string sender = actor.userId;
    // One unit of work: every frame of the batch commits together.
    auto store = [frames, sender, maxFrames, maxBytes](Storage &s) {
        std::vector<std::pair<protocol::BatchResult, std::int64_t>> results;
        for (const StoredFrame &frame : frames) {
            protocol::BatchResult result{frame.recipient, frame.messageId};
            const auto posted = s.postMessage(frame, sender, maxFrames, maxBytes);
            // Each refusal applies to its own item only, 404 for an unknown recipient and 429 for
            // a full queue; the other frames still commit.
            switch (posted.result) {
            case Storage::PostResult::unknownRecipient:
                result.error = "unknown recipient";
                result.httpStatus = 404;
                break;
            case Storage::PostResult::recipientFull:
                result.error = "the recipient has too many undelivered messages";
                result.httpStatus = 429;
                break;
            case Storage::PostResult::stored:
                result.stored = true;
                break;
            }
            results.emplace_back(std::move(result), posted.seq);
        }
        return results;
    };
    auto results = co_await storage_.run(store);

    protocol::SendBatchAnswer answer;
    for (std::size_t i = 0; i < results.size(); ++i) {
        auto &[result, seq] = results[i];
        if (result.stored) {
            // Copied from frames[i], as results[i] matches it by index; the seq assigned by
            // storage makes it the stored frame.
            StoredFrame stored = frames[i];
            stored.seq = seq;
            // Named apart: the frame is moved into the call.
            const std::string recipient = stored.recipient;
            hub_.pushStored(recipient, std::move(stored));
        }
        answer.results.push_back(std::move(result));
    }
    spdlog::debug("batch of {} frames from {} stored", frames.size(), sender);
    co_return jsonResponse(request, http::status::ok, answer.toJson());
}

} // namespace corvane::relay
