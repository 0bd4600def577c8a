/*
 * Turns the chat list and each chat's messages into stored JSON text and back. Chats go through
 * their own toJson/fromJson as one JSON array. Messages are written by hand into one string: an
 * object keyed by chat id whose values are arrays of message objects. Reading messages first cuts
 * that object into per-chat array slices with a light scanner, decodes the slices on the thread
 * pool, then gathers them in text order together with every message id. JSON syntax faults become
 * RecordErrors that give only a byte position, and a caller passing a skip counter gets unreadable
 * records counted and left out instead of failing the read.
 */
#include "stores/chat/history/ChatStorageCodec.h"

#include "models/RecordError.h"

#include <QtConcurrent/QtConcurrentMap>

#include <exception>
#include <numeric>
#include <optional>
#include <string_view>
#include <vector>

namespace corvane {
namespace {

// nlohmann's parse errors quote the text around the fault, which may be a
// message; report the position only.
Json parseStored(const QString &text, const char *what)
{
    // Only parse_error is converted, giving text such as "the stored chat list is not valid JSON
    // (at byte 17)" from the caller's `what` and the offset.
    try {
        return Json::parse(text.toStdString());
    } catch (const Json::parse_error &e) {
        throw RecordError(std::string(what) + " is not valid JSON (at byte " + std::to_string(e.byte) + ")");
    }
}

void appendJsonText(std::string &out, const QString &text)
{
    // Works byte by byte on UTF-8. Bytes of 0x80 and up are copied unchanged, so multi-byte
    // characters stay valid inside the string. Only the quote, the backslash and control bytes
    // need escaping.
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

// Absent optional strings become JSON null. Enum names go between quotes without escaping, and the
// timestamp is a bare integer of milliseconds since the epoch.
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
    out += ",\"type\":\"";
    out += enumName(message.type()).toStdString();
    out += "\",\"imagePath\":";
    appendTextOrNull(out, message.imagePath());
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

// An empty list gives "[]".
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
    size_t count = 0;
    for (const MessageList &list : messages) {
        count += size_t(list.size());
    }
    // With 1000 messages this reserves 320064 bytes. A longer text still grows the string as
    // usual.
    text.reserve(count * 320 + 64); // about one stored message each, so the text is rarely moved
    text += '{';
    bool firstChat = true;
    // Chats are written in the map's iteration order. An empty map gives "{}", and a chat with no
    // messages gives an empty array.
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

// A text that is not an array always throws. With `skipped` null, the first record Chat::fromJson
// rejects throws. Otherwise each rejected record adds one to *skipped, which is added to and never
// reset, and the rest are kept.
QList<Chat> decodeChats(const QString &text, int *skipped)
{
    const Json array = parseStored(text, "the stored chat list");
    if (!array.is_array()) {
        throw RecordError("the stored chat list is not a JSON array");
    }
    QList<Chat> chats;
    chats.reserve(qsizetype(array.size()));
    for (const Json &element : array) {
        if (!skipped) {
            chats.append(Chat::fromJson(element));
            continue;
        }
        try {
            chats.append(Chat::fromJson(element));
        } catch (const RecordError &) {
            ++*skipped;
        }
    }
    return chats;
}

namespace {

// Decodes one chat's array of messages, appending to `list`. With `skipped`,
// a record that is not a readable message is counted there and left out.
void decodeMessageArray(std::string_view arrayText, MessageList &list, int *skipped)
{
    // Each message is made into a Message as soon as its object ends and then
    // dropped from the parse, so the history never exists twice in memory.
    const Json::parser_callback_t onEvent = [&](int depth, Json::parse_event_t event, Json &parsed) {
        // In this callback the outer array starts at depth 0 and each of its elements is at depth
        // 1. Returning false discards the value just read from the parse result, so at depth 1 it
        // drops that element.
        switch (event) {
        case Json::parse_event_t::value:
            // A scalar at depth 0 is the whole text, so the text is not an array. A scalar at
            // depth 1 is an element that is not a message.
            if (depth == 0) {
                throw RecordError("the stored messages of a chat are not a JSON array");
            }
            if (depth == 1) {
                if (skipped) {
                    ++*skipped;
                    return false;
                }
                throw RecordError("a stored message is not a JSON object");
            }
            return true;
        case Json::parse_event_t::object_start:
            if (depth == 0) {
                throw RecordError("the stored messages of a chat are not a JSON array");
            }
            return true;
        case Json::parse_event_t::array_start:
            // A nested array as an element is refused, or counted as one skipped record and
            // discarded whole.
            if (depth == 1) {
                if (skipped) {
                    ++*skipped;
                    return false;
                }
                throw RecordError("a stored message is not a JSON object");
            }
            return true;
        case Json::parse_event_t::object_end:
            // A message object has just closed. It is converted, then discarded from the parse, so
            // only the current message's Json is kept.
            if (depth == 1) {
                if (!skipped) {
                    list.append(Message::fromJson(parsed));
                    return false;
                }
                try {
                    list.append(Message::fromJson(parsed));
                } catch (const RecordError &) {
                    ++*skipped;
                }
                return false;
            }
            return true;
        default:
            return true;
        }
    };
    try {
        const Json rest = Json::parse(arrayText.begin(), arrayText.end(), onEvent);
        if (!rest.is_array()) {
            throw RecordError("the stored messages of a chat are not a JSON array");
        }
    } catch (const Json::parse_error &e) {
        // RecordErrors thrown from the callback pass through untouched; only syntax faults are
        // caught here.
        throw RecordError("the stored messages are not valid JSON (at byte " + std::to_string(e.byte) + ")");
    }
}

// Both views point into the caller's UTF-8 text and are valid only while it lives.
struct ChatSlice {
    std::string_view key;   // the quoted key, quotes included
    std::string_view array; // the value, brackets included
};

// Finds each chat's key and array in the stored object without parsing the
// messages, so the arrays can be decoded side by side. Nothing when the text
// is not laid out as an object of arrays; the caller then reads it the slow
// way, which reports what is wrong.
std::optional<std::vector<ChatSlice>> sliceByChat(std::string_view text)
{
    // Escapes are not checked: a backslash just skips the next byte, which is enough to keep an
    // escaped quote from ending a string.
    size_t i = 0;
    const auto skipBlanks = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' || text[i] == '\t')) {
            ++i;
        }
    };
    // Moves past a string starting at i; false when it does not end.
    const auto skipString = [&] {
        for (++i; i < text.size(); ++i) {
            if (text[i] == '\\') {
                ++i;
            } else if (text[i] == '"') {
                ++i;
                return true;
            }
        }
        return false;
    };
    std::vector<ChatSlice> slices;
    skipBlanks();
    if (i >= text.size() || text[i] != '{') {
        return std::nullopt;
    }
    ++i;
    skipBlanks();
    if (i < text.size() && text[i] == '}') {
        ++i;
        skipBlanks();
        // An empty object gives no slices. Anything but blanks after its closing brace makes the
        // layout unreadable.
        return i == text.size() ? std::optional(slices) : std::nullopt;
    }
    while (true) {
        skipBlanks();
        if (i >= text.size() || text[i] != '"') {
            return std::nullopt;
        }
        const size_t keyStart = i;
        if (!skipString()) {
            return std::nullopt;
        }
        const std::string_view key = text.substr(keyStart, i - keyStart);
        skipBlanks();
        if (i >= text.size() || text[i] != ':') {
            return std::nullopt;
        }
        ++i;
        skipBlanks();
        if (i >= text.size() || text[i] != '[') {
            return std::nullopt;
        }
        const size_t arrayStart = i;
        // Brackets and braces are counted alike, without matching their kinds, and strings are
        // skipped whole. For {"a":[{"t":"]"}]} depth goes 1, then 2, the "]" inside the string is
        // passed over, and depth is back to 0 at the outer ].
        int depth = 0;
        for (; i < text.size(); ++i) {
            const char ch = text[i];
            if (ch == '"') {
                if (!skipString()) {
                    return std::nullopt;
                }
                // skipString left i past the closing quote; stepping back one makes up for the
                // loop's ++i.
                --i;
            } else if (ch == '[' || ch == '{') {
                ++depth;
            } else if (ch == ']' || ch == '}') {
                if (--depth == 0) {
                    ++i;
                    break;
                }
            }
        }
        // The text ended before the array closed.
        if (depth != 0) {
            return std::nullopt;
        }
        slices.push_back({key, text.substr(arrayStart, i - arrayStart)});
        skipBlanks();
        if (i < text.size() && text[i] == ',') {
            ++i;
            continue;
        }
        if (i < text.size() && text[i] == '}') {
            ++i;
            skipBlanks();
            return i == text.size() ? std::optional(slices) : std::nullopt;
        }
        return std::nullopt;
    }
}

// Says what is wrong with a text the slicer could not lay out.
[[noreturn]] void refuseLayout(const std::string &utf8)
{
    // Parses the whole text again only to name the fault. A valid JSON object the slicer rejected
    // can only have a chat whose value is not an array.
    Json parsed;
    try {
        parsed = Json::parse(utf8);
    } catch (const Json::parse_error &e) {
        throw RecordError("the stored messages are not valid JSON (at byte " + std::to_string(e.byte) + ")");
    }
    if (!parsed.is_object()) {
        throw RecordError("the stored messages are not a JSON object");
    }
    throw RecordError("the stored messages of a chat are not a JSON array");
}

} // namespace

DecodedMessages decodeMessages(const QString &text, int *skipped)
{
    // The slices are views into utf8, so it must outlive the whole decode.
    const std::string utf8 = text.toStdString();
    DecodedMessages decoded;
    const std::optional<std::vector<ChatSlice>> slices = sliceByChat(utf8);
    if (!slices) {
        refuseLayout(utf8);
    }
    {
        // Chats are independent: their arrays are decoded side by side.
        std::vector<MessageList> lists(slices->size());
        // Each task writes only its own index in lists, failures and skips, so tasks share no
        // written state and the counts are summed afterwards.
        std::vector<std::exception_ptr> failures(slices->size());
        std::vector<int> skips(slices->size(), 0);
        std::vector<size_t> order(slices->size());
        std::iota(order.begin(), order.end(), size_t(0));
        // blockingMap returns once every slice is done. A failure is caught inside its task and
        // stored, to be rethrown on this thread below.
        QtConcurrent::blockingMap(order, [&](size_t index) {
            try {
                decodeMessageArray((*slices)[index].array, lists[index], skipped ? &skips[index] : nullptr);
            } catch (...) {
                failures[index] = std::current_exception();
            }
        });
        // Results are taken in text order, so when several chats fail, the first one in the text
        // is reported, whatever order the threads finished in.
        for (size_t index = 0; index < slices->size(); ++index) {
            if (failures[index]) {
                std::rethrow_exception(failures[index]);
            }
            if (skipped) {
                *skipped += skips[index];
            }
            const std::string_view key = (*slices)[index].key;
            std::string chatId;
            try {
                // The key slice still has its quotes and escapes. Parsing it as a JSON string
                // gives the chat id, so "\"c1\"" yields c1.
                chatId = Json::parse(key).get<std::string>();
            } catch (const Json::exception &) {
                throw RecordError("a stored chat id is not valid JSON text");
            }
            // operator[] creates the list on first use. A chat id that appears twice has its
            // second array appended after the first.
            MessageList &list = decoded.messages[QString::fromStdString(chatId)];
            list.append(std::move(lists[index]));
        }
    }
    // The ids are gathered only once all lists are in place, covering every decoded message.
    for (const MessageList &list : std::as_const(decoded.messages)) {
        for (const Message &message : list) {
            decoded.ids.insert(message.id());
        }
    }
    return decoded;
}

} // namespace corvane
