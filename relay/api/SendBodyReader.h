#pragma once

#include "protocol/WireMessage.h"

#include <optional>
#include <string_view>

namespace corvane::relay {

// Reads the "/send" body of a chat or pre-key message without building a JSON
// tree: the byte lists (a JSON number per byte) are most of a post, and a tree
// of them costs more than the rest of the request. Gives nothing for any
// other post and for anything out of the ordinary (escapes, control
// characters, repeated keys, wrong types, missing keys); the caller then reads
// the body with protocol::parseSendBody, which also words the refusal. Where
// it gives a record, it is the one protocol::parseSendBody would give.
std::optional<protocol::SendBody> readMessagePost(std::string_view body);

} // namespace corvane::relay
