/*
 * Reads a "/send" post for a chat or pre-key message in one pass over a simdjson DOM, accepting
 * only a narrow, plain form of input. plain() screens the raw text before parsing. The parse then
 * drops each known member into the slot at its index in kNames and refuses a repeated one. text()
 * and bytes() turn slots into strings and byte lists, and the "type" member decides which record
 * is built and which further members are required; any refusal gives nullopt so that the caller
 * falls back to the general reader.
 */
#include "api/SendBodyReader.h"

#include <simdjson.h>

#include <algorithm>
#include <array>

namespace corvane::relay {
namespace {

namespace dom = simdjson::dom;

// Indices into kNames and the members array; kMemberCount must stay last so that it equals the
// number of names.
enum Member {
    kType,
    kId,
    kTo,
    kCert,
    kEphemeral,
    kCiphertext,
    kNonce,
    kNumber,
    kOneTimePreKey,
    kMemberCount
};

// The order must match Member exactly: the position where a key is found here is the slot it
// fills.
constexpr std::array<std::string_view, kMemberCount> kNames = {"type",
                                                               "id",
                                                               "to",
                                                               "from_sealed_cert",
                                                               "ephemeral_key",
                                                               "ciphertext",
                                                               "nonce",
                                                               "message_number",
                                                               "one_time_pre_key"};

// Only a JSON string gives a value; numbers, null, arrays and objects give nullopt.
std::optional<std::string> text(const dom::element &value)
{
    std::string_view view;
    if (value.get_string().get(view) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    return std::string(view);
}

// Integers 0 to 255 and nothing else.
std::optional<protocol::Bytes> bytes(const dom::element &value)
{
    dom::array array;
    if (value.get_array().get(array) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    protocol::Bytes out;
    out.reserve(array.size());
    for (dom::element element : array) {
        std::int64_t byte = 0;
        // is_int64 refuses 1.0 and any unsigned value past the int64 range; a single bad element
        // such as 256 or -1 refuses the whole list.
        if (!element.is_int64() || element.get_int64().get(byte) != simdjson::SUCCESS || byte < 0 || byte > 255) {
            return std::nullopt;
        }
        out.push_back(static_cast<std::uint8_t>(byte));
    }
    return out;
}

// Only what both readers agree on byte for byte: no escapes and no control
// characters anywhere (the general reader has its own views on those).
bool plain(std::string_view body)
{
    // A backslash anywhere, even inside a string, refuses the body, as does any raw byte below
    // 0x20 such as a tab (0x09) or newline.
    return std::none_of(body.begin(), body.end(),
                        [](char c) { return c == '\\' || static_cast<unsigned char>(c) < 0x20; });
}

} // namespace

std::optional<protocol::SendBody> readMessagePost(std::string_view body)
{
    if (!plain(body)) {
        return std::nullopt;
    }
    // One parser per thread, since a simdjson parser must not be used by two threads at once;
    // elements point into its buffers only until its next parse, so text() and bytes() copy the
    // values out before returning.
    thread_local dom::parser parser;
    dom::element root;
    dom::object object;
    if (parser.parse(body.data(), body.size()).get(root) != simdjson::SUCCESS ||
        root.get_object().get(object) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    // An empty slot means the key was absent from the object.
    std::array<std::optional<dom::element>, kMemberCount> members;
    for (dom::key_value_pair field : object) {
        auto name = std::find(kNames.begin(), kNames.end(), field.key);
        if (name == kNames.end()) {
            continue; // other keys are ignored by the general reader too
        }
        auto &slot = members[static_cast<std::size_t>(name - kNames.begin())];
        if (slot) {
            return std::nullopt; // repeated key
        }
        slot = field.value;
    }
    if (!members[kType]) {
        return std::nullopt;
    }
    auto type = text(*members[kType]);
    // type is nullopt when "type" is not a string; that compares unequal to both wire types and is
    // refused below.
    const bool chat = type == protocol::WireTextMessage::wireType;
    const bool preKey = type == protocol::PreKeyMessage::wireType;
    if (!chat && !preKey) {
        return std::nullopt;
    }
    // message_number, ephemeral_key and one_time_pre_key are left to the type-specific checks
    // below.
    for (Member required : {kId, kTo, kCert, kCiphertext, kNonce}) {
        if (!members[required]) {
            return std::nullopt;
        }
    }
    auto id = text(*members[kId]);
    auto to = text(*members[kTo]);
    auto cert = bytes(*members[kCert]);
    auto ciphertext = bytes(*members[kCiphertext]);
    auto nonce = bytes(*members[kNonce]);
    if (!id || !to || !cert || !ciphertext || !nonce) {
        return std::nullopt;
    }
    // A chat message needs an integer message_number; on this path ephemeral_key and
    // one_time_pre_key are never read, even if present.
    if (chat) {
        std::int64_t number = 0;
        if (!members[kNumber] || !members[kNumber]->is_int64() ||
            members[kNumber]->get_int64().get(number) != simdjson::SUCCESS) {
            return std::nullopt;
        }
        protocol::WireTextMessage m;
        m.id = std::move(*id);
        m.to = std::move(*to);
        m.fromSealedCert = std::move(*cert);
        m.ciphertext = std::move(*ciphertext);
        m.nonce = std::move(*nonce);
        m.messageNumber = number;
        return m;
    }
    // A pre-key message needs ephemeral_key; message_number is never read on this path.
    if (!members[kEphemeral]) {
        return std::nullopt;
    }
    auto ephemeral = bytes(*members[kEphemeral]);
    if (!ephemeral) {
        return std::nullopt;
    }
    protocol::PreKeyMessage m;
    // An absent or null one_time_pre_key leaves the field empty; any other value that is not a
    // string refuses the post.
    if (members[kOneTimePreKey] && !members[kOneTimePreKey]->is_null()) {
        m.oneTimePreKey = text(*members[kOneTimePreKey]);
        if (!m.oneTimePreKey) {
            return std::nullopt; // the general reader gives the error
        }
    }
    m.id = std::move(*id);
    m.to = std::move(*to);
    m.fromSealedCert = std::move(*cert);
    m.ephemeralKey = std::move(*ephemeral);
    m.ciphertext = std::move(*ciphertext);
    m.nonce = std::move(*nonce);
    return m;
}

} // namespace corvane::relay
