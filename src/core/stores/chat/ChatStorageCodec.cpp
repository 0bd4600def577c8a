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

} // namespace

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
    std::string text = "{";
    bool firstChat = true;
    for (auto it = messages.cbegin(); it != messages.cend(); ++it) {
        if (!firstChat) {
            text += ',';
        }
        firstChat = false;
        text += Json(it.key().toStdString()).dump();
        text += ":[";
        bool firstMessage = true;
        for (const Message &message : it.value()) {
            if (!firstMessage) {
                text += ',';
            }
            firstMessage = false;
            text += message.toJson().dump();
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
    for (const Json &element : array) {
        chats.append(Chat::fromJson(element));
    }
    return chats;
}

DecodedMessages decodeMessages(const QString &text)
{
    const Json object = parseStored(text, "the stored messages");
    if (!object.is_object()) {
        throw RecordError("the stored messages are not a JSON object");
    }
    DecodedMessages decoded;
    for (const auto &[chatId, array] : object.items()) {
        if (!array.is_array()) {
            throw RecordError("the stored messages of a chat are not a JSON array");
        }
        MessageList list;
        list.reserve(qsizetype(array.size()));
        for (const Json &element : array) {
            Message message = Message::fromJson(element);
            decoded.ids.insert(message.id());
            list.append(std::move(message));
        }
        decoded.messages.insert(QString::fromStdString(chatId), std::move(list));
    }
    return decoded;
}

} // namespace corvane
