// "/send" bodies: the relay's quick reader must give exactly what the
// protocol's reader gives, or leave the body to it; neither may crash.
#include "FuzzInput.h"
#include "api/SendBodyReader.h"
#include "protocol/ProtocolError.h"
#include "protocol/WireMessage.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view body(reinterpret_cast<const char *>(data), size);
    using namespace corvane;
    const auto quick = relay::readMessagePost(body);
    const protocol::Json json = protocol::Json::parse(body, nullptr, false);
    std::string general;
    try {
        if (!json.is_discarded()) {
            const protocol::SendBody parsed = protocol::parseSendBody(json);
            general = std::visit([](const auto &record) { return record.toJson().dump(); }, parsed);
        }
    } catch (const protocol::ProtocolError &) {
    } catch (const protocol::Json::exception &) {
    }
    if (quick) {
        const std::string reading = std::visit([](const auto &record) { return record.toJson().dump(); }, *quick);
        if (reading != general) {
            std::abort(); // the two readers disagree
        }
    }
    return 0;
}
