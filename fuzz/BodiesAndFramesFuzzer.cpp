// The account, acknowledgement and group bodies the relay reads, and the
// frames the client reads: refusals are ProtocolErrors, frames never throw.
#include "protocol/AccountBodies.h"
#include "protocol/Frames.h"
#include "protocol/ProtocolError.h"
#include "protocol/WireMessage.h"

#include <string_view>

namespace {

template <typename Record>
void readBody(const corvane::protocol::Json &json)
{
    try {
        const Record record = Record::fromJson(json);
        (void)Record::fromJson(record.toJson()); // what it writes, it reads
    } catch (const corvane::protocol::ProtocolError &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace corvane::protocol;
    const Json json = Json::parse(std::string_view(reinterpret_cast<const char *>(data), size), nullptr, false);
    if (json.is_discarded()) {
        return 0;
    }
    readBody<RegisterRequest>(json);
    readBody<IdentityRegistration>(json);
    readBody<PreKeyBundleUpload>(json);
    readBody<GroupCreateRequest>(json);
    readBody<AckRequest>(json);
    if (json.is_object()) {
        (void)frameKind(json);
        (void)MessageFrame::fromJson(json).toText();
        (void)TypingFrame::fromJson(json).toJson();
        (void)ReceiptFrame::fromJson(json).toJson();
    }
    return 0;
}
