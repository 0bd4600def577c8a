#include "api/AckSettling.h"

#include "protocol/Frames.h"

#include <algorithm>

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

SettledAck settleAck(Storage &s, const StoredFrame &receipt, const std::string &receiptType,
                     const std::string &acker, std::int64_t maxFrames)
{
    auto recipients = s.recipientsOf(receipt.recipient, receipt.messageId);
    if (recipients.empty()) {
        return {AckSettlement::unknownMessage};
    }
    if (std::find(recipients.begin(), recipients.end(), acker) == recipients.end()) {
        return {AckSettlement::notRecipient};
    }
    // Read implies delivered: either one ends the message's redelivery.
    // Only the named sender's message: another sender may use the same id.
    s.removeMessageFramesFrom(acker, receipt.recipient, receipt.messageId);
    // With no room in the sender's queue the acknowledgement is not
    // recorded, so the receipt stays owed: the acker is told to come back
    // later, and its repeat makes the receipt once there is room.
    if (s.countFrames(receipt.recipient) >= maxFrames) {
        return {AckSettlement::noRoomForReceipt};
    }
    // One receipt per message, acknowledging user and receipt type.
    if (!s.recordAcknowledgement(receipt.recipient, receipt.messageId, acker, receiptType, receipt.createdMs)) {
        return {AckSettlement::repeated};
    }
    return {AckSettlement::receipt, s.storeFrame(receipt)};
}

} // namespace corvane::relay
