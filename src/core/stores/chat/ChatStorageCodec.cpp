/*
 * Turns the chat list and the per-chat message history into the JSON text that is stored, and
 * back. Chats go through nlohmann Json values; messages are written by hand into one string and
 * read with a parser callback that builds each Message as its object ends, so a large history is
 * never held twice. Malformed input becomes a RecordError naming the byte position, never the text
 * around it.
 */
#include "stores/chat/ChatStorageCodec.h"

#include "models/RecordError.h"

namespace corvane {
namespace {

// nlohmann's parse errors quote the text around the fault, which may be a
// message; report the position only.
Json parseStored(const QString &text, const char *what)
{
    try {
        return Json::parse(text.toStdString());
    } catch (const Json::parse_error &e) {
        throw RecordError(std::string(what) + " is not valid JSON (at byte " + std::to_string(e.byte) + ")");
    }
}

void appendJsonText(std::string &out, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    out += '"';
    for (const char ch : utf8) {
        const auto byte = static_cast<unsigned char>(ch);
        switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20) {
                static const char digits[] = "0123456789abcdef";
                out += "\\u00";
                out += digits[byte >> 4];
                out += digits[byte & 0xf];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

void appendTextOrNull(std::string &out, const std::optional<QString> &text)
{
    if (text) {
        appendJsonText(out, *text);
    } else {
        out += "null";
    }
}

} // namespace

void appendMessageJson(std::string &out, const Message &message)
{
    out += "{\"id\":";
    appendJsonText(out, message.id());
    out += ",\"chatId\":";
    appendJsonText(out, message.chatId());
    out += ",\"senderId\":";
    appendJsonText(out, message.senderId());
    out += ",\"text\":";
    appendTextOrNull(out, message.text());
    // enumName's text goes between quotes without escaping, so it must hold no quote, backslash or
    // control character.
    out += ",\"type\":\"";
    out += enumName(message.type()).toStdString();
    out += "\",\"imagePath\":";
    appendTextOrNull(out, message.imagePath());
    // Written as a bare JSON integer of milliseconds since the epoch.
    out += ",\"timestamp\":";
    out += std::to_string(message.timestamp().toMSecsSinceEpoch());
    out += ",\"status\":\"";
    out += enumName(message.status()).toStdString();
    out += "\",\"isOutgoing\":";
    out += message.isOutgoing() ? "true" : "false";
    out += ",\"encryptedPayload\":";
    appendTextOrNull(out, message.encryptedPayload());
    out += '}';
}

QString encodeChats(const QList<Chat> &chats)
{
    Json array = Json::array();
    for (const Chat &chat : chats) {
        array.push_back(chat.toJson());
    }
    return QString::fromStdString(array.dump());
}

QString encodeMessages(const MessageMap &messages)
{
    // Written chat by chat so the whole history never exists twice as JSON
    // values, only once as text.
    std::string text;
    // A capacity guess of 4096 bytes per chat, e.g. 3 chats reserve 12288; the string still grows
    // past it. An empty map gives {} and a chat with no messages gives its key with [].
    text.reserve(size_t(messages.size()) * 4096);
    text += '{';
    bool firstChat = true;
    for (auto it = messages.cbegin(); it != messages.cend(); ++it) {
        if (!firstChat) {
            text += ',';
        }
        firstChat = false;
        appendJsonText(text, it.key());
        text += ":[";
        bool firstMessage = true;
        for (const Message &message : it.value()) {
            if (!firstMessage) {
                text += ',';
            }
            firstMessage = false;
            appendMessageJson(text, message);
        }
        text += ']';
    }
    text += '}';
    return QString::fromStdString(text);
}

QList<Chat> decodeChats(const QString &text)
{
    const Json array = parseStored(text, "the stored chat list");
    if (!array.is_array()) {
        throw RecordError("the stored chat list is not a JSON array");
    }
    QList<Chat> chats;
    chats.reserve(qsizetype(array.size()));
    // A throw from any one element aborts the whole list; nothing partial is returned.
    for (const Json &element : array) {
        chats.append(Chat::fromJson(element));
    }
    return chats;
}

DecodedMessages decodeMessages(const QString &text)
{
    // Each message is made into a Message as soon as its object ends and then
    // dropped from the parse, so the history never exists twice in memory.
    DecodedMessages decoded;
    MessageList *current = nullptr;
    // Depths follow nlohmann's callback: the top-level object is 0, chat-id keys and each chat's
    // array are 1, message objects are 2. Any other shape at depths 0 to 2 throws; events inside a
    // message are left alone.
    const Json::parser_callback_t onEvent = [&](int depth, Json::parse_event_t event, Json &parsed) {
        switch (event) {
        case Json::parse_event_t::key:
            if (depth == 1) {
                // Only depth-1 keys are chat ids; a repeated chat id appends to the same list.
                current = &decoded.messages[QString::fromStdString(parsed.get<std::string>())];
            }
            return true;
        case Json::parse_event_t::value:
            if (depth == 1) {
                throw RecordError("the stored messages of a chat are not a JSON array");
            }
            if (depth == 2) {
                throw RecordError("a stored message is not a JSON object");
            }
            return true;
        case Json::parse_event_t::object_start:
            if (depth == 1) {
                throw RecordError("the stored messages of a chat are not a JSON array");
            }
            return true;
        case Json::parse_event_t::array_start:
            if (depth == 0) {
                throw RecordError("the stored messages are not a JSON object");
            }
            if (depth == 2) {
                throw RecordError("a stored message is not a JSON object");
            }
            return true;
        case Json::parse_event_t::object_end:
            if (depth == 2 && current) {
                Message message = Message::fromJson(parsed);
                decoded.ids.insert(message.id());
                current->append(std::move(message));
                // Returning false drops the finished object from the parse, so the result keeps
                // only empty arrays under the chat keys.
                return false;
            }
            return true;
        default:
            return true;
        }
    };
    const std::string utf8 = text.toStdString();
    Json rest;
    // A RecordError thrown by the callback is not a parse_error and passes this catch unchanged.
    try {
        rest = Json::parse(utf8, onEvent);
    } catch (const Json::parse_error &e) {
        throw RecordError("the stored messages are not valid JSON (at byte " + std::to_string(e.byte) + ")");
    }
    // Catches a top-level scalar or null, which produces no event the callback rejects.
    if (!rest.is_object()) {
        throw RecordError("the stored messages are not a JSON object");
    }
    return decoded;
}

} // namespace corvane
