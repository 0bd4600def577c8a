// "/ack/batch": several acknowledgements of one user under one signature,
// settled in one transaction, each one's outcome answered.
#include "Clock.h"
#include "api/AckReceipt.h"
#include "api/RelayApi.h"
#include "log/LogText.h"
#include "metrics/Metrics.h"
#include "protocol/AckBatch.h"
#include "protocol/ProtocolError.h"
#include "protocol/RequestSignature.h"
#include "storage/StorageWorker.h"
#include "ws/Hub.h"

#include <spdlog/spdlog.h>

#include <memory>
#include <utility>
#include <vector>

namespace corvane::relay {

namespace asio = boost::asio;

namespace {

using AckResult = Storage::AckResult;

// Turns one settlement into its answer item: receipt and repeated are successes, and the other
// three are refused with their status, e.g. notRecipient becomes 403 with its reason.
protocol::AckBatchResult resultOf(const protocol::AckRequest &ack, AckResult settlement)
{
    protocol::AckBatchResult result{ack.messageId, ack.senderUserId};
    auto refuse = [&](const char *why, int status) {
        result.outcome = protocol::AckBatchResult::Outcome::refused;
        result.error = why;
        result.httpStatus = status;
    };
    switch (settlement) {
    case AckResult::receipt:
        result.outcome = protocol::AckBatchResult::Outcome::acknowledged;
        break;
    case AckResult::repeated:
        result.outcome = protocol::AckBatchResult::Outcome::repeated;
        break;
    case AckResult::noRoomForReceipt:
        refuse("the sender has too many undelivered frames", 429);
        break;
    case AckResult::unknownMessage:
        refuse("unknown message", 404);
        break;
    case AckResult::notRecipient:
        refuse("only the message's recipient may acknowledge it", 403);
        break;
    }
    return result;
}

} // namespace

asio::awaitable<Response> RelayApi::ackBatch(const Request &request)
{
    // The byte cap is checked before parsing, and the item cap before fromJson, so an oversized
    // batch is refused without building all of its items.
    if (request.body().size() > protocol::kMaxAckBatchBodyBytes) {
        throw ApiError(http::status::payload_too_large, "an acknowledgement batch may not exceed " +
                                                            std::to_string(protocol::kMaxAckBatchBodyBytes) + " bytes");
    }
    const Json body = parseObjectBody(request);
    // Only an acks value that is present and an array is counted here; a missing or non-array acks
    // is left for AckBatchRequest::fromJson to refuse.
    if (const auto list = body.find("acks");
        list != body.end() && list->is_array() && list->size() > protocol::kMaxAckBatchItems) {
        throw ApiError(http::status::payload_too_large, "an acknowledgement batch may carry at most " +
                                                            std::to_string(protocol::kMaxAckBatchItems) + " items");
    }
    const protocol::AckBatchRequest batch = protocol::AckBatchRequest::fromJson(body);
    // A batch always names its signer: there is no message to guess it from.
    auto header = headerValue(request, protocol::kUserHeader);
    if (!header) {
        throw ApiError(http::status::unauthorized, "X-Corvane-User is missing");
    }
    Actor actor = co_await authorize(request, *header);

    // One timestamp is shared by every receipt in the batch.
    const std::int64_t createdMs = nowMs();
    // Shared with the storage thread's job, which may outlive this frame
    // when the relay stops.
    struct Pending {
        std::vector<StoredFrame> receipts;
        std::vector<std::string> receiptTypes;
    };
    auto pending = std::make_shared<Pending>();
    // Receipts are built before the storage job, with index i matching batch.acks[i]; the answer
    // loop below relies on that pairing.
    pending->receipts.reserve(batch.acks.size());
    pending->receiptTypes.reserve(batch.acks.size());
    for (const protocol::AckRequest &ack : batch.acks) {
        pending->receipts.push_back(receiptFrameFor(ack, actor.userId, createdMs));
        pending->receiptTypes.emplace_back(protocol::toString(ack.receiptType));
    }
    const std::int64_t maxFrames = config_.maxStoredFramesPerUser;
    // One unit of work: every acknowledgement of the batch commits together,
    // each settled as "/ack" settles it (a receipt owed to a full queue is
    // not recorded, so its repeat makes it once there is room).
    auto settle = [pending, acker = actor.userId, maxFrames](Storage &s) {
        std::vector<Storage::Acknowledged> settled;
        settled.reserve(pending->receipts.size());
        // Results keep the order of pending->receipts, so settled[i] answers batch.acks[i].
        for (std::size_t i = 0; i < pending->receipts.size(); ++i) {
            settled.push_back(s.acknowledge(pending->receipts[i], acker, pending->receiptTypes[i], maxFrames));
        }
        return settled;
    };
    const std::vector<Storage::Acknowledged> settled = co_await storage_.run(settle);

    protocol::AckBatchAnswer answer;
    answer.results.reserve(settled.size());
    for (std::size_t i = 0; i < settled.size(); ++i) {
        answer.results.push_back(resultOf(batch.acks[i], settled[i].result));
        // A held-back receipt is only logged; its item is refused with 429, and the acker has to
        // repeat it later.
        if (settled[i].result == AckResult::noRoomForReceipt) {
            spdlog::info("receipt for user {} held back: too many undelivered frames",
                         loggable(batch.acks[i].senderUserId));
        }
        if (settled[i].result != AckResult::receipt) {
            continue;
        }
        // Only new receipts get the seq from storage and are pushed; repeats and refusals push
        // nothing.
        StoredFrame receipt = std::move(pending->receipts[i]);
        receipt.seq = settled[i].seq;
        if (metrics_) {
            metrics_->countFrameStored();
        }
        // The receipt's recipient is the sender of the acknowledged message; it is copied before
        // the frame is moved into the call.
        const std::string sender = receipt.recipient;
        hub_.pushStored(sender, std::move(receipt));
    }
    co_return jsonResponse(request, http::status::ok, answer.toJson());
}

} // namespace corvane::relay
