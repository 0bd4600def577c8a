#pragma once

#include "protocol/WireMessage.h"
#include "storage/Storage.h"

#include <cstdint>
#include <string>

namespace corvane::relay {

// How one acknowledgement ended, as "/ack" and "/ack/batch" both settle it.
enum class AckSettlement { receipt, repeated, noRoomForReceipt, unknownMessage, notRecipient };

struct SettledAck {
    AckSettlement result = AckSettlement::unknownMessage;
    std::int64_t receiptSeq = 0; // the stored receipt's frame, for AckSettlement::receipt
};

// The receipt frame `acker` owes the sender of the acknowledged message.
StoredFrame receiptFrameFor(const protocol::AckRequest &ack, const std::string &acker, std::int64_t createdMs);

// Settles one acknowledgement inside the caller's unit of work: the acker's
// frames of that message are removed and, unless it repeats one already made
// or the sender's queue has no room, the receipt is recorded and stored.
SettledAck settleAck(Storage &storage, const StoredFrame &receipt, const std::string &receiptType,
                     const std::string &acker, std::int64_t maxFrames);

} // namespace corvane::relay
