/*
 * Carries out the store's edits on top of the virtual hooks: each edit builds the next state, puts
 * it in with replace(), emits its notice and only then asks for a save, so receivers and the save
 * both see the new state. An edit that changes nothing emits and saves nothing.
 */
#include "stores/chat/ChatStateHost.h"

#include <utility>

namespace corvane {

void ChatStateHost::addChat(Chat chat)
{
    const QString chatId = chat.id();
    QList<Chat> chats = state().chats;
    chats.prepend(std::move(chat));
    replace(state().copyWith({.chats = std::move(chats)}));
    chatAdded(chatId);
    save();
}

bool ChatStateHost::updateChat(const QString &chatId, const ChatEdit &edit)
{
    // The list is copied only when a chat changes.
    const QList<Chat> &current = state().chats;
    std::optional<QList<Chat>> chats;
    // Every chat with this id is offered to `edit`, not only the first, and each one it changes is
    // replaced.
    for (qsizetype i = 0; i < current.size(); ++i) {
        if (current[i].id() != chatId) {
            continue;
        }
        if (const std::optional<Chat::Changes> changes = edit(current[i])) {
            if (!chats) {
                chats = current;
            }
            (*chats)[i] = current[i].copyWith(*changes);
        }
    }
    if (!chats) {
        return false;
    }
    replace(state().copyWith({.chats = std::move(chats)}));
    chatChanged(chatId);
    save();
    return true;
}

bool ChatStateHost::updateChat(const QString &chatId, const Chat::Changes &changes)
{
    return updateChat(chatId, [&](const Chat &) { return std::optional<Chat::Changes>(changes); });
}

void ChatStateHost::appendMessage(Message message, std::function<void()> whenStored)
{
    const QString chatId = message.chatId();
    // Taking the map out leaves it unshared with state(), so the append does not copy it;
    // operator[] starts an empty list for a chat with no messages yet.
    MessageMap messages = std::exchange(state().messages, {});
    messages[chatId].append(std::move(message));
    replace(state().copyWith({.messages = std::move(messages)}));
    messageAppended(chatId);
    save(std::move(whenStored));
}

bool ChatStateHost::updateMessages(const QString &chatId, const MessageEdit &edit)
{
    const auto found = std::as_const(state().messages).constFind(chatId);
    if (found == state().messages.cend()) {
        return false;
    }
    // The next values first: the list is copied (when a snapshot shares it)
    // only when a message changes.
    QList<std::pair<qsizetype, Message>> next;
    for (qsizetype i = 0; i < found->size(); ++i) {
        if (std::optional<Message> changed = edit(found->at(i))) {
            next.append({i, std::move(*changed)});
        }
    }
    if (next.isEmpty()) {
        return false;
    }
    MessageMap messages = std::exchange(state().messages, {});
    MessageList &list = messages[chatId];
    // Ids are kept before the overwrite because an edit may give a message a new id while
    // messageChanged names the old one; they are sent only after replace so receivers see the new
    // messages.
    QStringList previousIds;
    for (auto &[index, message] : next) {
        previousIds.append(list[index].id());
        list[index] = std::move(message);
    }
    replace(state().copyWith({.messages = std::move(messages)}));
    for (const QString &id : std::as_const(previousIds)) {
        messageChanged(chatId, id);
    }
    save();
    return true;
}

} // namespace corvane
