/*
 * Classifies relay frames by "type", converts message, typing, caught-up and receipt frames to and
 * from JSON, and builds message frames from three message kinds. Reading is lenient. A non-object
 * frame, or a missing or mistyped member, leaves the field at its default instead of throwing. An
 * unknown or missing type counts as a message. MessageFrame has two writers: a JSON value, and a
 * hand-built text that skips building a JSON tree and puts members in a fixed order.
 */
#include "protocol/Frames.h"

#include <charconv>

namespace corvane::protocol {
namespace {

// A JSON string as nlohmann's dump writes it: printable ASCII other than the
// quote and the backslash goes as it is; anything else takes the library's way.
void appendJsonString(std::string &out, const std::string &text)
{
    // The scan only decides whether any escaping is needed. One byte below 0x20 or above 0x7e, a
    // quote or a backslash sends the whole string through the library.
    bool plain = true;
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7e || c == '"' || c == '\\') {
            plain = false;
            break;
        }
    }
    if (!plain) {
        // error_handler_t::replace writes invalid UTF-8 as the replacement character instead of
        // throwing, so arbitrary bytes in a field cannot make toText fail.
        out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
        return;
    }
    out.push_back('"');
    out += text;
    out.push_back('"');
}

void appendNumber(std::string &out, std::int64_t value)
{
    // 24 bytes hold any int64, which needs at most 19 digits and a sign, so to_chars always has
    // room.
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, end);
}

// The fallback covers both a missing key and a value of another JSON type. Every caller here has
// already confirmed the frame is an object.
std::string textOr(const Json &frame, const char *key, std::string fallback)
{
    auto it = frame.find(key);
    if (it != frame.end() && it->is_string()) {
        return it->get<std::string>();
    }
    return fallback;
}

} // namespace

FrameKind frameKind(const Json &frame)
{
    // Anything that is not a recognized typed object is treated as a message, e.g. an array or
    // {"type":"Typing"}.
    if (!frame.is_object()) {
        return FrameKind::message;
    }
    auto type = textOr(frame, "type", "");
    if (type == "typing") {
        return FrameKind::typing;
    }
    if (type == "receipt") {
        return FrameKind::receipt;
    }
    if (type == "caught_up") {
        return FrameKind::caughtUp;
    }
    return FrameKind::message;
}

Json MessageFrame::toJson() const
{
    Json json = Json::object();
    json["type"] = "message";
    json["id"] = id;
    json["sender_pk"] = senderPk;
    json["ciphertext"] = ciphertext;
    if (nonce) {
        json["nonce"] = *nonce;
    }
    if (ephemeralKey) {
        json["ephemeral_key"] = *ephemeralKey;
    }
    if (oneTimePreKey) {
        json["one_time_pre_key"] = *oneTimePreKey;
    }
    if (messageNumber) {
        json["message_number"] = *messageNumber;
    }
    if (timestamp) {
        json["timestamp"] = *timestamp;
    }
    return json;
}

std::string MessageFrame::toText() const
{
    std::string out;
    // The reserve is an estimate: the variable-length fields plus 128 for member names, quotes and
    // numbers. Escaped text or long numbers may still grow the string past it.
    out.reserve(ciphertext.size() + (nonce ? nonce->size() : 0) + (ephemeralKey ? ephemeralKey->size() : 0) +
                (oneTimePreKey ? oneTimePreKey->size() : 0) + id.size() + senderPk.size() + 128);
    out += R"({"type":"message","id":)";
    appendJsonString(out, id);
    out += R"(,"sender_pk":)";
    appendJsonString(out, senderPk);
    out += R"(,"ciphertext":)";
    appendJsonString(out, ciphertext);
    auto optionalText = [&out](const char *member, const std::optional<std::string> &value) {
        if (value) {
            out += member;
            appendJsonString(out, *value);
        }
    };
    auto optionalNumber = [&out](const char *member, const std::optional<std::int64_t> &value) {
        if (value) {
            out += member;
            appendNumber(out, *value);
        }
    };
    // Optional members are appended only when set, always in this order after the three required
    // ones.
    optionalText(R"(,"nonce":)", nonce);
    optionalText(R"(,"ephemeral_key":)", ephemeralKey);
    optionalText(R"(,"one_time_pre_key":)", oneTimePreKey);
    optionalNumber(R"(,"message_number":)", messageNumber);
    optionalNumber(R"(,"timestamp":)", timestamp);
    out.push_back('}');
    return out;
}

MessageFrame MessageFrame::fromJson(const Json &frame)
{
    MessageFrame m;
    if (!frame.is_object()) {
        return m;
    }
    // A missing id, sender or ciphertext becomes an empty string. Optional members stay unset
    // unless present with the right JSON type; for example, "message_number":"5" given as text is
    // dropped.
    m.id = textOr(frame, "id", "");
    m.senderPk = textOr(frame, "sender_pk", "");
    m.ciphertext = textOr(frame, "ciphertext", "");
    if (auto it = frame.find("nonce"); it != frame.end() && it->is_string()) {
        m.nonce = it->get<std::string>();
    }
    if (auto it = frame.find("ephemeral_key"); it != frame.end() && it->is_string()) {
        m.ephemeralKey = it->get<std::string>();
    }
    if (auto it = frame.find("one_time_pre_key"); it != frame.end() && it->is_string()) {
        m.oneTimePreKey = it->get<std::string>();
    }
    if (auto it = frame.find("message_number"); it != frame.end() && it->is_number_integer()) {
        m.messageNumber = it->get<std::int64_t>();
    }
    if (auto it = frame.find("timestamp"); it != frame.end() && it->is_number_integer()) {
        m.timestamp = it->get<std::int64_t>();
    }
    return m;
}

Json TypingFrame::toJson() const
{
    Json json = Json::object();
    json["type"] = "typing";
    json["sender_pk"] = senderPk;
    json["is_typing"] = isTyping;
    return json;
}

TypingFrame TypingFrame::fromJson(const Json &frame)
{
    TypingFrame t;
    if (!frame.is_object()) {
        return t;
    }
    t.senderPk = textOr(frame, "sender_pk", "");
    // is_typing keeps its default unless a real JSON boolean is given; 1 or "true" are ignored.
    if (auto it = frame.find("is_typing"); it != frame.end() && it->is_boolean()) {
        t.isTyping = it->get<bool>();
    }
    return t;
}

Json CaughtUpFrame::toJson() const
{
    Json json = Json::object();
    json["type"] = "caught_up";
    return json;
}

Json ReceiptFrame::toJson() const
{
    Json json = Json::object();
    json["type"] = "receipt";
    json["message_id"] = messageId;
    json["receipt_type"] = toString(receiptType);
    if (senderId) {
        json["sender_id"] = *senderId;
    }
    return json;
}

ReceiptFrame ReceiptFrame::fromJson(const Json &frame)
{
    ReceiptFrame r;
    if (!frame.is_object()) {
        return r;
    }
    r.messageId = textOr(frame, "message_id", "");
    // Only the exact text "read" gives a read receipt; anything else, including a missing type,
    // counts as delivered.
    r.receiptType = textOr(frame, "receipt_type", "") == "read" ? ReceiptType::read : ReceiptType::delivered;
    // A "sender_id" that is not text names nobody, so it matches no chat;
    // only its absence (an earlier relay) leaves the receipt unattributed.
    if (auto it = frame.find("sender_id"); it != frame.end()) {
        r.senderId = it->is_string() ? it->get<std::string>() : std::string();
    }
    return r;
}

MessageFrame messageFrameFor(const WireTextMessage &message, std::int64_t timestampMs)
{
    MessageFrame f;
    f.id = message.id;
    // The sender key is the sealed certificate bytes taken as text, while ciphertext and nonce go
    // out as hex.
    f.senderPk = bytesToText(message.fromSealedCert);
    f.ciphertext = toHex(message.ciphertext);
    f.nonce = toHex(message.nonce);
    f.messageNumber = message.messageNumber;
    f.timestamp = timestampMs;
    return f;
}

MessageFrame messageFrameFor(const PreKeyMessage &message, std::int64_t timestampMs)
{
    MessageFrame f;
    f.id = message.id;
    f.senderPk = bytesToText(message.fromSealedCert);
    f.ciphertext = toHex(message.ciphertext);
    f.nonce = toHex(message.nonce);
    // A pre-key message adds its ephemeral key in hex and passes the one-time pre-key through as
    // it is; no message number is set.
    f.ephemeralKey = toHex(message.ephemeralKey);
    f.oneTimePreKey = message.oneTimePreKey;
    f.timestamp = timestampMs;
    return f;
}

MessageFrame messageFrameFor(const EnvelopeMessage &message, std::int64_t timestampMs)
{
    MessageFrame f;
    f.id = message.id;
    f.senderPk = message.senderPk;
    // Envelope fields are already text and are copied as they are. A missing ciphertext becomes
    // empty, while the nonce may stay unset.
    f.ciphertext = message.ciphertext.value_or("");
    f.nonce = message.nonce;
    f.timestamp = timestampMs;
    return f;
}

std::string senderKeyOf(const WireTextMessage &message)
{
    // This derives the key the same way messageFrameFor fills senderPk, so the two agree for each
    // message kind.
    return bytesToText(message.fromSealedCert);
}

std::string senderKeyOf(const PreKeyMessage &message)
{
    return bytesToText(message.fromSealedCert);
}

std::string senderKeyOf(const EnvelopeMessage &message)
{
    return message.senderPk;
}

std::string userIdOfKey(std::string_view key)
{
    // substr clamps its count, so a key shorter than eight characters is returned whole and an
    // empty key gives an empty string.
    return std::string(key.substr(0, 8));
}

} // namespace corvane::protocol
