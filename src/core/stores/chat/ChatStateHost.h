#pragma once

#include "stores/chat/ChatState.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

namespace corvane {

// The chat store as its pipelines (ChatOutgoing, ChatIncoming) change it:
// the state, a notice for each change once the state holds it, and saving.
// ChatNotifier is the one implementation; a test may give its own.
class ChatStateHost {
public:
    virtual ~ChatStateHost() = default;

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
