#include "ChatListModel.h"

#include "ChatSearch.h"
#include "TilePreview.h"
#include "stores/chat/ChatNotifier.h"

namespace corvane {

ChatListModel::ChatListModel(ChatNotifier &store, QObject *parent) : QAbstractListModel(parent), m_store(store)
{
    connect(&m_store, &ChatNotifier::chatAdded, this, &ChatListModel::onAdded);
    connect(&m_store, &ChatNotifier::chatChanged, this, &ChatListModel::onChanged);
    connect(&m_store, &ChatNotifier::chatRemoved, this, &ChatListModel::onRemoved);
    connect(&m_store, &ChatNotifier::stateReset, this, &ChatListModel::rebuild);
    rebuild();
}

int ChatListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant ChatListModel::data(const QModelIndex &index, int role) const
{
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
        return tileTime(preview(chat).time, QDateTime::currentDateTime(), QLocale());
    case UnreadCountRole:
        return chat.unreadCount();
    case PinnedRole:
        return chat.isPinned();
    case OnlineRole:
        return chat.isOnline();
    case AvatarPathRole:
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
        {OnlineRole, "online"},
        {AvatarPathRole, "avatarPath"},
        {PeerPublicKeyRole, "peerPublicKey"},
        {TrustLevelRole, "trustLevel"},
    };
}

void ChatListModel::setSearchText(const QString &text)
{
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
    for (const Chat &chat : m_store.state().chats) {
        // The store keeps the first of two chats with one id; so does the list.
        if (accepts(chat) && !m_rowOf.contains(chat.id())) {
            m_rowOf.insert(chat.id(), int(m_rows.size()));
            m_rows.append(chat);
        }
    }
    endResetModel();
    Q_EMIT countChanged();
}

void ChatListModel::reindexFrom(int row)
{
    for (int i = row; i < m_rows.size(); ++i) {
        m_rowOf.insert(m_rows.at(i).id(), i);
    }
}

void ChatListModel::onAdded(const QString &chatId)
{
    if (m_rowOf.contains(chatId)) {
        onChanged(chatId);
        return;
    }
    // The new chat's row: after every listed chat that comes before it in
    // the store's order.
    int row = 0;
    const Chat *added = nullptr;
    for (const Chat &chat : m_store.state().chats) {
        if (chat.id() == chatId) {
            added = &chat;
            break;
        }
        if (m_rowOf.contains(chat.id())) {
            ++row;
        }
    }
    if (!added || !accepts(*added)) {
        Q_EMIT countChanged();
        return;
    }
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
    m_rows[row] = *chat;
    Q_EMIT dataChanged(index(row), index(row));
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
    Q_EMIT countChanged();
}

} // namespace corvane
