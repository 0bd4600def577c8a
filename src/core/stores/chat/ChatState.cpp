/*
 * Builds the next ChatState and finds chats in it: copyWith copies the whole record, cheap since
 * its containers share data, then moves in only the fields a Changes gives.
 */
#include "stores/chat/ChatState.h"

namespace corvane {

ChatState ChatState::copyWith(Changes changes) const
{
    ChatState next = *this;
    if (changes.chats) {
        next.chats = std::move(*changes.chats);
    }
    if (changes.messages) {
        next.messages = std::move(*changes.messages);
    }
    if (changes.isConnected) {
        next.isConnected = *changes.isConnected;
    }
    if (changes.receivedMessageIds) {
        next.receivedMessageIds = std::move(*changes.receivedMessageIds);
    }
    if (changes.typingUsers) {
        next.typingUsers = std::move(*changes.typingUsers);
    }
    if (changes.groupMasks) {
        next.groupMasks = std::move(*changes.groupMasks);
    }
    if (changes.activeConversationId) {
        next.activeConversationId = std::move(changes.activeConversationId);
    }
    // Checked after activeConversationId, so clearing wins when both are given.
    if (changes.clearActiveConversation) {
        next.activeConversationId.reset();
    }
    return next;
}

const Chat *ChatState::findChat(const QString &id) const
{
    // A linear scan in display order; the pointer points into this record's list and is good only
    // while that record lives unchanged.
    for (const Chat &chat : chats) {
        if (chat.id() == id) {
            return &chat;
        }
    }
    return nullptr;
}

} // namespace corvane
