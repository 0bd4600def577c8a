#pragma once

#include "protocol/WireMessage.h"
#include "storage/Storage.h"

#include <cstdint>
#include <string>

namespace corvane::relay {

// The receipt frame `acker` owes the sender of the acknowledged message
// ("/ack" and "/ack/batch").
StoredFrame receiptFrameFor(const protocol::AckRequest &ack, const std::string &acker, std::int64_t createdMs);

} // namespace corvane::relay
