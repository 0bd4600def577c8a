#pragma once

#include "stores/chat/ChatState.h"

#include <QString>

namespace corvane {

// The stored forms of the chat list and the messages: "cv_chats_1" holds a
// JSON array of chats, "cv_messages_1" a JSON object of chat id → array of
// messages, both in list order. Pure functions, safe on any thread.
QString encodeChats(const QList<Chat> &chats);
QString encodeMessages(const MessageMap &messages);

// Message::toJson as text, written directly (the same text its dump gives).
void appendMessageJson(std::string &out, const Message &message);

// Throw (RecordError, nlohmann's errors) on text that is not the stored form.
// Without `skipped` one bad record fails the whole value; with it a record
// that cannot be read is left out and counted there.
QList<Chat> decodeChats(const QString &text, int *skipped = nullptr);
struct DecodedMessages {
    MessageMap messages;
    ReceivedIds ids;
};
DecodedMessages decodeMessages(const QString &text, int *skipped = nullptr);

} // namespace corvane
