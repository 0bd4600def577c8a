/*
 * Mirrors ChatNotifier's chats as list rows. m_rows holds copies of the listed chats in display
 * order and m_rowOf maps each id to its row; every edit updates both together. rebuild() resets
 * everything on construction, on stateReset and when the search text changes, while chatAdded,
 * chatChanged and chatRemoved insert, update or remove single rows, with placeOf() finding where a
 * chat belongs. Message-derived fields (last message, its time) are read from the store on each
 * data() call instead of being copied into the rows.
 */
#include "ChatListModel.h"

#include "ChatSearch.h"
#include "TilePreview.h"
#include "stores/chat/ChatNotifier.h"

#include <QSet>

namespace corvane {

ChatListModel::ChatListModel(ChatNotifier &store, QObject *parent) : QAbstractListModel(parent), m_store(store)
{
    connect(&m_store, &ChatNotifier::chatAdded, this, &ChatListModel::onAdded);
    connect(&m_store, &ChatNotifier::chatChanged, this, &ChatListModel::onChanged);
    connect(&m_store, &ChatNotifier::chatRemoved, this, &ChatListModel::onRemoved);
    connect(&m_store, &ChatNotifier::stateReset, this, &ChatListModel::rebuild);
    // Rows are built at once, so a view attached later finds them in place.
    rebuild();
}

int ChatListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant ChatListModel::data(const QModelIndex &index, int role) const
{
    // Rejects indexes from other models, rows out of range and child indexes.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return {};
    }
    const Chat &chat = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case NameRole:
        return chat.name();
    case ChatIdRole:
        return chat.id();
    case InitialRole:
        return nameInitial(chat.name());
    case ChatTypeRole:
        return enumName(chat.type());
    case LastMessageRole:
        return preview(chat).text;
    case LastMessageEncryptedRole:
        return preview(chat).undecryptable;
    case LastMessageOwnRole:
        return preview(chat).own;
    case LastMessageTimeRole:
        // Formatted against the current time on each read, so whether it shows a time or a date is
        // decided when the role is read.
        return tileTime(preview(chat).time, QDateTime::currentDateTime(), QLocale());
    case UnreadCountRole:
        return chat.unreadCount();
    case PinnedRole:
        return chat.isPinned();
    case MutedRole:
        return chat.isMuted();
    case OnlineRole:
        return chat.isOnline();
    case AvatarPathRole:
        // A chat with no avatar or key yields an empty string instead of an invalid variant.
        return chat.avatarPath().value_or(QString());
    case PeerPublicKeyRole:
        return chat.peerPublicKey().value_or(QString());
    case TrustLevelRole:
        return enumName(chat.peerTrustLevel());
    default:
        return {};
    }
}

TilePreview ChatListModel::preview(const Chat &chat) const
{
    const auto list = m_store.state().messages.constFind(chat.id());
    // Passes nullptr when the store has no message list for this chat.
    return tilePreview(chat, list == m_store.state().messages.cend() ? nullptr : &*list);
}

QHash<int, QByteArray> ChatListModel::roleNames() const
{
    return {
        {ChatIdRole, "chatId"},
        {NameRole, "name"},
        {InitialRole, "initial"},
        {ChatTypeRole, "chatType"},
        {LastMessageRole, "lastMessage"},
        {LastMessageEncryptedRole, "lastMessageEncrypted"},
        {LastMessageOwnRole, "lastMessageOwn"},
        {LastMessageTimeRole, "lastMessageTime"},
        {UnreadCountRole, "unreadCount"},
        {PinnedRole, "pinned"},
        {MutedRole, "muted"},
        {OnlineRole, "online"},
        {AvatarPathRole, "avatarPath"},
        {PeerPublicKeyRole, "peerPublicKey"},
        {TrustLevelRole, "trustLevel"},
    };
}

void ChatListModel::setSearchText(const QString &text)
{
    // Setting the same text again causes no model reset.
    if (text == m_search) {
        return;
    }
    m_search = text;
    rebuild();
    Q_EMIT searchTextChanged();
}

bool ChatListModel::storeEmpty() const
{
    return m_store.state().chats.isEmpty();
}

int ChatListModel::rowOf(const QString &chatId) const
{
    return m_rowOf.value(chatId, -1);
}

QString ChatListModel::chatIdAt(int row) const
{
    // Bounds are checked here because QML may ask for any row, including -1.
    return row >= 0 && row < m_rows.size() ? m_rows.at(row).id() : QString();
}

bool ChatListModel::accepts(const Chat &chat) const
{
    return nameMatches(chat.name(), m_search);
}

void ChatListModel::rebuild()
{
    beginResetModel();
    m_rows.clear();
    m_rowOf.clear();
    // The store keeps the first of two chats with one id; so does the list.
    QSet<QString> seen;
    // Two passes, pinned then unpinned, each in store order: a store [A, B pinned, C] gives rows
    // B, A, C.
    for (const bool pinned : {true, false}) {
        for (const Chat &chat : m_store.state().chats) {
            if (seen.contains(chat.id())) {
                continue;
            }
            if (chat.isPinned() == pinned) {
                seen.insert(chat.id());
                if (accepts(chat)) {
                    m_rowOf.insert(chat.id(), int(m_rows.size()));
                    m_rows.append(chat);
                }
            }
        }
    }
    endResetModel();
    Q_EMIT countChanged();
}

void ChatListModel::reindexFrom(int row)
{
    // Every row from here on moved by one after an insert or removal, so their map entries are
    // rewritten; rows above keep theirs.
    for (int i = row; i < m_rows.size(); ++i) {
        m_rowOf.insert(m_rows.at(i).id(), i);
    }
}

void ChatListModel::onAdded(const QString &chatId)
{
    // An add for an id already listed is handled as a change.
    if (m_rowOf.contains(chatId)) {
        onChanged(chatId);
        return;
    }
    const Chat *added = m_store.state().findChat(chatId);
    if (!added || !accepts(*added)) {
        // countChanged is emitted even with no row added, because storeEmpty shares that signal
        // and the store has grown.
        Q_EMIT countChanged();
        return;
    }
    const int row = placeOf(*added);
    beginInsertRows({}, row, row);
    m_rows.insert(row, *added);
    reindexFrom(row);
    endInsertRows();
    Q_EMIT countChanged();
}

void ChatListModel::onChanged(const QString &chatId)
{
    const Chat *chat = m_store.state().findChat(chatId);
    const int row = rowOf(chatId);
    if (row < 0) {
        if (chat && accepts(*chat)) {
            onAdded(chatId);
        }
        return;
    }
    if (!chat || !accepts(*chat)) {
        onRemoved(chatId);
        return;
    }
    // Rows must stay pinned-first, so a chat whose pin state flipped is removed and inserted at
    // its new place instead of being updated in place.
    if (chat->isPinned() != m_rows.at(row).isPinned()) {
        // Pinned or unpinned: the row leaves its place and comes in at the new one.
        onRemoved(chatId);
        onAdded(chatId);
        return;
    }
    m_rows[row] = *chat;
    Q_EMIT dataChanged(index(row), index(row));
}

int ChatListModel::placeOf(const Chat &target) const
{
    // Pinned chats first, each part in the store's order; the rows of the
    // other listed chats keep that order, so the place is how many of them
    // come before this one.
    int row = 0;
    // With store [A, B, C] all unpinned and only A and C listed, adding B counts A, finds B and
    // returns 1, between A and C.
    for (const bool pinned : {true, false}) {
        for (const Chat &chat : m_store.state().chats) {
            if (chat.isPinned() != pinned) {
                continue;
            }
            if (chat.id() == target.id()) {
                if (pinned == target.isPinned()) {
                    return row;
                }
                // Another store entry with the target's id but the other pin state is passed over
                // without being counted.
                continue;
            }
            const int listed = rowOf(chat.id());
            // Only chats already listed in this part are counted, using the pin state of their
            // listed row.
            if (listed >= 0 && m_rows.at(listed).isPinned() == pinned) {
                ++row;
            }
        }
    }
    return row;
}

void ChatListModel::onRemoved(const QString &chatId)
{
    const int row = rowOf(chatId);
    if (row >= 0) {
        beginRemoveRows({}, row, row);
        m_rows.removeAt(row);
        m_rowOf.remove(chatId);
        reindexFrom(row);
        endRemoveRows();
    }
    // Emitted even when no row was removed, since the store has changed and storeEmpty depends on
    // it.
    Q_EMIT countChanged();
}

} // namespace corvane
