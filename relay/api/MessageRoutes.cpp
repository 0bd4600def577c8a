// "/send" and "/ack": posts become frames for their recipients.
#include "Clock.h"
#include "log/LogText.h"
#include "metrics/Metrics.h"
#include "api/AckReceipt.h"
#include "api/RelayApi.h"
#include "api/SendBodyReader.h"
#include "protocol/Frames.h"
#include "protocol/ProtocolError.h"
#include "protocol/RequestSignature.h"
#include "storage/StorageWorker.h"
#include "ws/Hub.h"

#include <spdlog/spdlog.h>

#include <variant>

namespace corvane::relay {

namespace asio = boost::asio;

namespace {

// The recipient, message id, sender key and frame worked out from one non-typing send record,
// gathered so that prepareSend can check all three ids in one place before the frame is turned
// into text.
struct Outgoing {
    std::string to;
    std::string id;
    std::string senderKey;
    protocol::MessageFrame frame;
};

// Fits any record type of the SendBody variant that protocol::senderKeyOf and
// protocol::messageFrameFor accept; receivedMs is handed to the frame, so every frame made for one
// post carries the same time that send later stores as createdMs.
template <typename Record>
Outgoing outgoingFor(const Record &record, std::int64_t receivedMs)
{
    return Outgoing{record.to, record.id, protocol::senderKeyOf(record), protocol::messageFrameFor(record, receivedMs)};
}

} // namespace

// What a "/send" post says, read before anything is checked or stored.
struct RelayApi::PreparedSend {
    // Set only for a typing notice; the other fields then stay empty, and send pushes a transient
    // frame instead of storing one.
    std::optional<protocol::TypingMessage> typing;
    std::string to;
    std::string id;
    std::string senderKey;
    std::string frame; // the JSON text pushed to the recipient
};

// Static and free of storage or authorization, so any bad body fails before a signature is
// checked. parseObjectBody throws ApiError 400, and a ProtocolError thrown by the parser becomes
// 400 in handle.
RelayApi::PreparedSend RelayApi::prepareSend(const Request &request, std::int64_t receivedMs)
{
    std::optional<protocol::SendBody> fast = readMessagePost(request.body());
    // When readMessagePost yields nothing, the body is parsed in full as a JSON object; either way
    // the result is the same SendBody variant.
    protocol::SendBody parsed = fast ? std::move(*fast) : protocol::parseSendBody(parseObjectBody(request));
    PreparedSend prepared;
    if (auto *typing = std::get_if<protocol::TypingMessage>(&parsed)) {
        prepared.typing = std::move(*typing);
    } else {
        // std::visit instantiates the lambda for every alternative, so the typing branch must
        // still compile; it is unreachable because get_if above has already taken that case.
        Outgoing out = std::visit(
            [&](const auto &record) -> Outgoing {
                if constexpr (std::is_same_v<std::decay_t<decltype(record)>, protocol::TypingMessage>) {
                    throw std::logic_error("typing handled above");
                } else {
                    return outgoingFor(record, receivedMs);
                }
            },
            parsed);
        // Checked after the frame is built: a body that parses but has, for example, an empty "to"
        // is still refused with 400.
        if (out.to.empty() || out.id.empty() || out.senderKey.empty()) {
            throw ApiError(http::status::bad_request, "\"to\", \"id\" and the sender key must not be empty");
        }
        prepared.to = std::move(out.to);
        prepared.id = std::move(out.id);
        prepared.senderKey = std::move(out.senderKey);
        // Turned into text once, so the stored frame and the one pushed to the recipient are the
        // same string.
        prepared.frame = out.frame.toText();
    }
    return prepared;
}

asio::awaitable<Response> RelayApi::send(const Request &request)
{
    const std::int64_t receivedMs = nowMs();
    PreparedSend out = prepareSend(request, receivedMs);

    // A typing notice never reaches storage_, so it gets no sequence number and is not kept for
    // later delivery.
    if (out.typing) {
        // A typing post names no sender: the signed-in user is the sender.
        auto header = headerValue(request, protocol::kUserHeader);
        if (!header) {
            throw ApiError(http::status::unauthorized, "typing notices need X-Corvane-User");
        }
        // The header is passed as the claimed user, so authorize's mismatch check cannot fire; the
        // frame's sender key comes from the signer's own record.
        Actor actor = co_await authorize(request, *header);
        protocol::TypingFrame frame{actor.record->x25519PublicKey, out.typing->isTyping};
        hub_.pushTransient(out.typing->to, frame.toJson().dump());
        co_return jsonResponse(request, http::status::ok, okBody());
    }

    // The sender is derived from the key in the body; authorize then refuses a header naming
    // anyone else.
    const std::string claimedSender = protocol::userIdOfKey(out.senderKey);
    Actor actor = co_await authorize(request, claimedSender);
    // authorize only compared user ids; this ties the key in the body to the signer's stored key.
    if (actor.record->x25519PublicKey != out.senderKey) {
        throw ApiError(http::status::forbidden, "the sender key is not the sending user's key");
    }

    StoredFrame stored;
    stored.recipient = out.to;
    stored.kind = StoredFrameKind::message;
    stored.messageId = out.id;
    stored.frame = std::move(out.frame);
    stored.createdMs = receivedMs;
    const std::int64_t maxFrames = config_.maxStoredFramesPerUser;
    const std::int64_t maxBytes = config_.maxStoredBytesPerUser;
    const std::string sender = actor.userId;

    // The job captures copies of everything it uses, so it does not refer to this coroutine's
    // locals or to config_.
    auto store = [stored, sender, maxFrames, maxBytes](Storage &s) {
        return s.postMessage(stored, sender, maxFrames, maxBytes);
    };
    auto [result, seq] = co_await storage_.run(store);
    if (result == Storage::PostResult::unknownRecipient) {
        throw ApiError(http::status::not_found, "unknown recipient");
    }
    if (result == Storage::PostResult::recipientFull) {
        // The 60 goes out as the Retry-After for this 429.
        throw ApiError(http::status::too_many_requests, "the recipient has too many undelivered messages", 60);
    }
    // The sequence number exists only once storage accepted the frame, so every pushed stored
    // frame carries one.
    stored.seq = seq;
    spdlog::debug("message {} from {} to {} stored as frame {}", loggable(stored.messageId), loggable(sender),
                  loggable(stored.recipient), seq);
    // Copied before stored is moved into pushStored.
    const std::string recipient = stored.recipient;
    if (metrics_) {
        metrics_->countFrameStored();
    }
    hub_.pushStored(recipient, std::move(stored));
    co_return jsonResponse(request, http::status::ok, okBody());
}

// What an "/ack" post says.
struct RelayApi::PreparedAck {
    protocol::AckRequest ack;
};

RelayApi::PreparedAck RelayApi::prepareAck(const Request &request)
{
    Json body = parseObjectBody(request);
    PreparedAck prepared;
    prepared.ack = protocol::AckRequest::fromJson(body);
    return prepared;
}

asio::awaitable<Response> RelayApi::ack(const Request &request)
{
    // AckRequest::fromJson decides what a valid body is; parseObjectBody has already refused
    // non-object bodies with 400.
    PreparedAck prepared = prepareAck(request);
    const std::string sender = prepared.ack.senderUserId;
    const std::string messageId = prepared.ack.messageId;

    std::string acker;
    // With the header, authorize compares it with itself, and storage later decides whether this
    // user was a recipient (notRecipient gives 403).
    if (auto header = headerValue(request, protocol::kUserHeader)) {
        acker = *header;
    } else {
        // Unsigned acknowledgement: the acker is whoever the message went to,
        // when that is one user.
        auto lookup = [sender, messageId](Storage &s) { return s.recipientsOf(sender, messageId); };
        // No recipients gives 404; more than one, for example a message sent to three users, gives
        // 401, because the acker cannot be inferred and a signed header is needed.
        auto recipients = co_await storage_.run(lookup);
        if (recipients.empty()) {
            throw ApiError(http::status::not_found, "unknown message");
        }
        if (recipients.size() > 1) {
            throw ApiError(http::status::unauthorized, "X-Corvane-User is missing");
        }
        acker = recipients.front();
    }
    Actor actor = co_await authorize(request, acker);

    // The receipt is built before storage so acknowledge can store it in the same call; its seq is
    // filled in only on AckResult::receipt.
    StoredFrame receipt = receiptFrameFor(prepared.ack, actor.userId, nowMs());
    const std::int64_t maxFrames = config_.maxStoredFramesPerUser;

    const std::string receiptType(protocol::toString(prepared.ack.receiptType));
    // With no room in the sender's queue the acknowledgement is not recorded,
    // so the receipt stays owed: the acker is told to come back later, and
    // its repeat makes the receipt once there is room.
    auto settle = [receipt, receiptType, acker = actor.userId, maxFrames](Storage &s) {
        return s.acknowledge(receipt, acker, receiptType, maxFrames);
    };
    auto [result, seq] = co_await storage_.run(settle);
    using AckResult = Storage::AckResult;
    switch (result) {
    case AckResult::unknownMessage:
        throw ApiError(http::status::not_found, "unknown message");
    case AckResult::notRecipient:
        throw ApiError(http::status::forbidden, "only the message's recipient may acknowledge it");
    // A repeated acknowledgement answers 200 with no new receipt, so a retry after a lost answer
    // succeeds.
    case AckResult::repeated:
        break;
    case AckResult::noRoomForReceipt:
        spdlog::info("receipt for user {} held back: too many undelivered frames", loggable(sender));
        throw ApiError(http::status::too_many_requests, "the sender has too many undelivered frames", 60);
    case AckResult::receipt:
        receipt.seq = seq;
        if (metrics_) {
            metrics_->countFrameStored();
        }
        // The receipt goes to the original sender named in the ack body, not to the acker.
        hub_.pushStored(sender, std::move(receipt));
        break;
    }
    co_return jsonResponse(request, http::status::ok, okBody());
}

} // namespace corvane::relay
