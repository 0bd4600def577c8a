#pragma once

#include "protocol/WireMessage.h"

#include <optional>
#include <string>

namespace corvane::protocol {

// The members of a wire object as the readers of records and answers take
// them: each throws ProtocolError for a value that is not an object, a
// missing key or a mistyped value.
const Json &member(const Json &json, const char *key);
std::string textMember(const Json &json, const char *key);
// Absent or null: nothing.
std::optional<std::string> optionalTextMember(const Json &json, const char *key);

} // namespace corvane::protocol
