// Posting and acknowledging a message, built from the store's single steps.
// A backend that can do either in fewer trips to its server overrides them.
#include "storage/Storage.h"

#include <algorithm>

namespace corvane::relay {

Storage::Posted Storage::postMessage(const StoredFrame &frame, const std::string &sender, std::int64_t maxFrames,
                                     std::int64_t maxBytes)
{
    if (!findUser(frame.recipient)) {
        return {PostResult::unknownRecipient, 0};
    }
    if (countFrames(frame.recipient) >= maxFrames ||
        storedBytes(frame.recipient) + static_cast<std::int64_t>(frame.frame.size()) > maxBytes) {
        return {PostResult::recipientFull, 0};
    }
    const std::int64_t seq = storeFrame(frame);
    recordDelivery(sender, frame.recipient, frame.messageId, frame.createdMs);
    return {PostResult::stored, seq};
}

Storage::Acknowledged Storage::acknowledge(const StoredFrame &receipt, const std::string &acker,
                                           const std::string &receiptType, std::int64_t maxFrames)
{
    auto recipients = recipientsOf(receipt.recipient, receipt.messageId);
    if (recipients.empty()) {
        return {AckResult::unknownMessage, 0};
    }
    if (std::find(recipients.begin(), recipients.end(), acker) == recipients.end()) {
        return {AckResult::notRecipient, 0};
    }
    // Read implies delivered: either one ends the message's redelivery.
    // Only the named sender's message: another sender may use the same id.
    removeMessageFramesFrom(acker, receipt.recipient, receipt.messageId);
    if (countFrames(receipt.recipient) >= maxFrames) {
        return {AckResult::noRoomForReceipt, 0};
    }
    if (!recordAcknowledgement(receipt.recipient, receipt.messageId, acker, receiptType, receipt.createdMs)) {
        return {AckResult::repeated, 0};
    }
    return {AckResult::receipt, storeFrame(receipt)};
}

} // namespace corvane::relay
