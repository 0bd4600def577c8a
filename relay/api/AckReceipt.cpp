#include "api/AckReceipt.h"

#include "protocol/Frames.h"

namespace corvane::relay {

StoredFrame receiptFrameFor(const protocol::AckRequest &ack, const std::string &acker, std::int64_t createdMs)
{
    StoredFrame receipt;
    receipt.recipient = ack.senderUserId;
    receipt.kind = StoredFrameKind::receipt;
    receipt.messageId = ack.messageId;
    // The receipt names who acknowledged: the sender files it in that chat only.
    receipt.frame = protocol::ReceiptFrame{ack.messageId, ack.receiptType, acker}.toJson().dump(
        -1, ' ', false, protocol::Json::error_handler_t::replace);
    receipt.createdMs = createdMs;
    return receipt;
}

} // namespace corvane::relay
