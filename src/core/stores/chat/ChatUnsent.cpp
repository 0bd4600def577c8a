// What the user does with a message that has not gone out: retry, delete.
#include "stores/chat/ChatNotifier.h"
#include "stores/chat/EncryptedPreview.h"

#include <algorithm>
#include <iterator>

namespace corvane {

void ChatNotifier::retryMessage(QString chatId, QString messageId)
{
    _outgoing.retry(chatId, messageId);
}

// Only an outgoing message whose status is failed or pending can be removed here. A sent or
// received message with the same id is not matched, so the call returns false.
bool ChatNotifier::deleteUnsentMessage(QString chatId, QString messageId)
{
    return removeMessage(chatId, messageId, [](const Message &m) {
        return m.isOutgoing() && (m.status() == MessageStatus::failed || m.status() == MessageStatus::pending);
    });
}

bool ChatNotifier::deleteMessage(QString chatId, QString messageId)
{
    return removeMessage(chatId, messageId, [](const Message &) { return true; });
}

// Works on a local copy of the message map and of the chat list, and erases the first message in
// the chat that has this id and passes `allowed`. If that message was the newest, the chat's
// preview is rebuilt. The state is then replaced and saved. An unknown chat or message returns
// false with nothing changed.
bool ChatNotifier::removeMessage(const QString &chatId, const QString &messageId,
                                 const std::function<bool(const Message &)> &allowed)
{
    MessageMap messages = _state.messages;
    const auto list = messages.find(chatId);
    if (list == messages.end()) {
        return false;
    }
    const auto found = std::find_if(list->cbegin(), list->cend(), [&](const Message &m) {
        return m.id() == messageId && allowed(m);
    });
    if (found == list->cend()) {
        return false;
    }
    // This must be worked out before the erase, because erase invalidates `found`.
    const bool wasNewest = std::next(found) == list->cend();
    list->erase(found);
    QList<Chat> chats = _state.chats;
    bool tileChanged = false;
    for (Chat &chat : chats) {
        if (chat.id() != chatId || !wasNewest) {
            continue;
        }
        ChatFields f = chat.fields();
        // With the last message gone, the preview and its time are cleared rather than left
        // pointing at the removed message.
        if (list->isEmpty()) {
            f.lastMessage.reset();
            f.lastMessageTime.reset();
        } else {
            const Message &newest = list->constLast();
            // An outgoing newest message shows its own text; a received one shows the fixed
            // encrypted preview.
            f.lastMessage = newest.isOutgoing() ? newest.text() : std::optional<QString>(encryptedPreview());
            f.lastMessageTime = newest.timestamp();
        }
        chat = Chat(std::move(f));
        tileChanged = true;
    }
    replace(_state.copyWith({.chats = std::move(chats), .messages = std::move(messages)}));
    Q_EMIT messagesRemoved(chatId);
    // The chat is signalled only when its preview was rewritten.
    if (tileChanged) {
        Q_EMIT chatChanged(chatId);
    }
    _saveToStorage();
    return true;
}

} // namespace corvane
