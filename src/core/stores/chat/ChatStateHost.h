#pragma once

#include "stores/chat/ChatState.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace corvane {

// The chat store as its parts (ChatNotifier, ChatOutgoing, ChatIncoming)
// change it: the state, a notice for each change once the state holds it,
// and saving.
//
// A change of a chat or a message goes through one of the edits below: each
// puts the next state in, emits its notice and asks for the save, so no
// caller can forget either. ChatNotifier is the one implementation of the
// hooks; a test may give its own.
class ChatStateHost {
public:
    virtual ~ChatStateHost() = default;

    // --- edits ---
    // The next value of a chat, or nothing to leave it as it is.
    using ChatEdit = std::function<std::optional<Chat::Changes>(const Chat &)>;
    // The next value of a message, or nothing to leave it as it is.
    using MessageEdit = std::function<std::optional<Message>(const Message &)>;

    // Puts the chat at the front of the list: chatAdded, then a save.
    void addChat(Chat chat);
    // Changes the chat with this id: chatChanged, then a save, when `edit`
    // changed it. Says whether it did.
    bool updateChat(const QString &chatId, const ChatEdit &edit);
    bool updateChat(const QString &chatId, const Chat::Changes &changes);
    // Appends the message to its chat's messages: messageAppended, then a
    // save; `whenStored` runs once that save has committed.
    void appendMessage(Message message, std::function<void()> whenStored = {});
    // Changes the chat's messages that `edit` gives a next value for:
    // messageChanged for each (by the id it had), then a save. Says whether
    // any changed.
    bool updateMessages(const QString &chatId, const MessageEdit &edit);

    // --- the hooks the edits go through ---
    // The state. A container may be taken out of it (std::exchange) to be
    // changed in place, unshared, before replace() puts the next state in.
    virtual ChatState &state() = 0;
    virtual void replace(ChatState next) = 0;

    virtual void chatAdded(const QString &chatId) = 0;
    virtual void chatChanged(const QString &chatId) = 0;
    virtual void messageAppended(const QString &chatId) = 0;
    virtual void messageChanged(const QString &chatId, const QString &previousId) = 0;
    virtual void typingChanged(const QString &chatId) = 0;
    virtual void messageReceived(const Message &message) = 0;

    // Asks for the chats and messages to be written; `whenStored` runs once a
    // save that holds the current state has committed.
    virtual void save(std::function<void()> whenStored = {}) = 0;
    // Asks for a save holding the current state (chats, messages and
    // sessions); true once it has committed, false when it could not be
    // written.
    virtual QCoro::Task<bool> commit() = 0;
    // Runs `then` once the saves asked for so far have committed: at once
    // when none is running.
    virtual void afterSaves(std::function<void()> then) = 0;
};

} // namespace corvane
