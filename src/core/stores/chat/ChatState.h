#pragma once

#include "models/Chat.h"
#include "models/Message.h"
#include "stores/chat/ReceivedIds.h"

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

#include <optional>

namespace corvane {

using MessageList = QList<Message>;
using MessageMap = QMap<QString, MessageList>;

// Everything the chat list and the conversations show. Immutable: a change
// builds the next record with copyWith. The containers share their data
// between copies, so a record is cheap to copy and to keep as a snapshot.
struct ChatState {
    // Display order: new chats go to the front, nothing re-sorts.
    QList<Chat> chats;
    // Chat id → its messages in the order they were added.
    MessageMap messages;
    bool isConnected = false;
    // Every message id already seen (the duplicate filter).
    ReceivedIds receivedMessageIds;
    // Chat id → sender keys typing there; never an empty set.
    QMap<QString, QSet<QString>> typingUsers;
    // Group id → admin mask, for groups created in this run.
    QMap<QString, QString> groupMasks;
    std::optional<QString> activeConversationId;

    struct Changes {
        std::optional<QList<Chat>> chats{};
        std::optional<MessageMap> messages{};
        std::optional<bool> isConnected{};
        std::optional<ReceivedIds> receivedMessageIds{};
        std::optional<QMap<QString, QSet<QString>>> typingUsers{};
        std::optional<QMap<QString, QString>> groupMasks{};
        std::optional<QString> activeConversationId{};
        bool clearActiveConversation = false;
    };
    // A field not given keeps its value; clearActiveConversation wins over a
    // given activeConversationId.
    ChatState copyWith(Changes changes) const;

    // The first chat with this id, or nullptr.
    const Chat *findChat(const QString &id) const;
};

} // namespace corvane
