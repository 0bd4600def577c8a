// Auto-delete: messages older than a moment leave memory and the history.
#include "stores/chat/ChatNotifier.h"
#include "stores/chat/EncryptedPreview.h"

#include <QSet>

#include <algorithm>

namespace corvane {
namespace {

// The tile of a chat whose older messages went: its preview is the newest
// message left (none when none is left) once the message it showed is gone,
// and it counts no more unread messages than it still holds.
Chat tileAfterPurge(const Chat &chat, const MessageList &left, bool newestGone, const QDateTime &cutoff)
{
    ChatFields f = chat.fields();
    int incoming = 0;
    for (const Message &message : left) {
        incoming += message.isOutgoing() ? 0 : 1;
    }
    f.unreadCount = std::min(f.unreadCount, incoming);
    if (newestGone || (f.lastMessageTime && *f.lastMessageTime < cutoff)) {
        if (left.isEmpty()) {
            f.lastMessage.reset();
            f.lastMessageTime.reset();
        } else {
            const Message &newest = left.constLast();
            f.lastMessage = newest.isOutgoing() ? newest.text() : std::optional<QString>(encryptedPreview());
            f.lastMessageTime = newest.timestamp();
        }
    }
    return Chat(std::move(f));
}

bool sameTile(const Chat &a, const Chat &b)
{
    return a.lastMessage() == b.lastMessage() && a.lastMessageTime() == b.lastMessageTime() &&
           a.unreadCount() == b.unreadCount();
}

} // namespace

int ChatNotifier::removeMessagesBefore(const QDateTime &cutoff)
{
    if (!_loaded) {
        return 0;
    }
    MessageMap messages = _state.messages;
    QList<QString> changedLists;
    QSet<QString> newestGone;
    int removed = 0;
    for (auto it = messages.begin(); it != messages.end(); ++it) {
        const MessageList &list = it.value();
        const bool anyOld = std::any_of(list.cbegin(), list.cend(),
                                        [&](const Message &message) { return message.timestamp() < cutoff; });
        if (!anyOld) {
            continue;
        }
        MessageList left;
        left.reserve(list.size());
        for (const Message &message : list) {
            if (message.timestamp() < cutoff) {
                ++removed;
            } else {
                left.append(message);
            }
        }
        if (left.isEmpty() || left.constLast().id() != list.constLast().id()) {
            newestGone.insert(it.key());
        }
        it.value() = std::move(left);
        changedLists.append(it.key());
    }
    QList<Chat> chats = _state.chats;
    QList<QString> changedChats;
    for (Chat &chat : chats) {
        const bool listChanged = changedLists.contains(chat.id());
        if (!listChanged && !(chat.lastMessageTime() && *chat.lastMessageTime() < cutoff)) {
            continue;
        }
        Chat next = tileAfterPurge(chat, messages.value(chat.id()), newestGone.contains(chat.id()), cutoff);
        if (!sameTile(chat, next)) {
            chat = std::move(next);
            changedChats.append(chat.id());
        }
    }
    if (changedLists.isEmpty() && changedChats.isEmpty()) {
        return 0;
    }
    // The file loses the same messages with the next save, its free pages
    // and log wiped.
    _history->purgeBefore(cutoff);
    replace(_state.copyWith({.chats = std::move(chats), .messages = std::move(messages)}));
    for (const QString &chatId : std::as_const(changedLists)) {
        Q_EMIT messagesRemoved(chatId);
    }
    for (const QString &chatId : std::as_const(changedChats)) {
        Q_EMIT chatChanged(chatId);
    }
    _saveToStorage();
    _log(QStringLiteral("Auto-delete removed ") + QString::number(removed) + QStringLiteral(" messages"));
    return removed;
}

} // namespace corvane
