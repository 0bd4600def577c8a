/*
 * Looks up required and optional members of a JSON object and turns a wrong shape into
 * ProtocolError. textMember builds on member, so a non-object or a missing key is reported the
 * same way by both.
 */
#include "protocol/JsonMembers.h"

#include "protocol/ProtocolError.h"

namespace corvane::protocol {

const Json &member(const Json &json, const char *key)
{
    if (!json.is_object()) {
        throw ProtocolError("body is not a JSON object");
    }
    auto it = json.find(key);
    if (it == json.end()) {
        throw ProtocolError(std::string("missing \"") + key + "\"");
    }
    return *it;
}

std::string textMember(const Json &json, const char *key)
{
    const Json &value = member(json, key);
    if (!value.is_string()) {
        throw ProtocolError(std::string("\"") + key + "\" must be a string");
    }
    return value.get<std::string>();
}

std::optional<std::string> optionalTextMember(const Json &json, const char *key)
{
    auto it = json.find(key);
    // An absent key and an explicit null both give nothing. Any other value that is not a string
    // throws.
    if (it == json.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_string()) {
        throw ProtocolError(std::string("\"") + key + "\" must be a string or null");
    }
    return it->get<std::string>();
}

} // namespace corvane::protocol
