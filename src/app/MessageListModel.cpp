/*
 * Presents one chat's message list from the store as rows in reverse order, without copying it:
 * row r is store index m_count - 1 - r, so the store's last message is row 0. The constructor
 * subscribes to the notifier. Appends become row inserts at the top, in-place changes become
 * dataChanged on one row, and removals, resets and the chat's removal rebuild everything through
 * reload. m_indexOf maps each id to its store index for rowOf and onChanged, and m_count caps how
 * much of the store's list the rows show.
 */
#include "MessageListModel.h"

#include "MessageText.h"
#include "stores/chat/ChatNotifier.h"

#include <QLocale>

namespace corvane {

MessageListModel::MessageListModel(ChatNotifier &store, QString chatId, QObject *parent)
    : QAbstractListModel(parent), m_store(store), m_chatId(std::move(chatId))
{
    connect(&m_store, &ChatNotifier::messageAppended, this, &MessageListModel::onAppended);
    connect(&m_store, &ChatNotifier::messageChanged, this, &MessageListModel::onChanged);
    // Removed messages cannot be mapped to rows, because the store's list no longer holds them, so
    // the whole model is reset.
    connect(&m_store, &ChatNotifier::messagesRemoved, this, [this](const QString &id) {
        if (id == m_chatId) {
            reload();
        }
    });
    connect(&m_store, &ChatNotifier::stateReset, this, &MessageListModel::reload);
    connect(&m_store, &ChatNotifier::chatRemoved, this, [this](const QString &id) {
        if (id == m_chatId) {
            reload();
        }
    });
    reload();
}

int MessageListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_count;
}

QVariant MessageListModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return {};
    }
    const Message &message = messageAt(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case TextRole:
        return message.text().value_or(QString());
    case MessageIdRole:
        return message.id();
    case HasTextRole:
        return message.text().has_value();
    case OutgoingRole:
        return message.isOutgoing();
    case StatusRole:
        return enumName(message.status());
    case TimeRole:
        return message.displayTime();
    case SenderIdRole:
        return message.senderId();
    case SenderNameRole:
        return senderName(message);
    case LinkedTextRole:
        return message.text() ? linkedHtml(*message.text()) : QString();
    case DayStartRole: {
        // Rows grow older downwards: the row below is the message before.
        const int older = index.row() + 1;
        // True for the last row, which is the oldest message, and wherever the next older message
        // has another local date. For example, if rows 3 and 4 are dated 5 and 4 May, row 3 starts
        // a day.
        return older >= m_count
               || messageAt(older).timestamp().toLocalTime().date() != message.timestamp().toLocalTime().date();
    }
    case DaysAgoRole:
        return daysAgo(message.timestamp().toLocalTime().date(), QDate::currentDate());
    case DayRole:
        return dayText(message.timestamp().toLocalTime().date(), QLocale());
    case FullTimeRole:
        return fullDateTime(message.timestamp(), QLocale());
    default:
        return {};
    }
}

QHash<int, QByteArray> MessageListModel::roleNames() const
{
    return {
        {MessageIdRole, "messageId"}, {TextRole, "text"},   {HasTextRole, "hasText"},   {OutgoingRole, "outgoing"},
        {StatusRole, "status"},       {TimeRole, "time"},   {SenderIdRole, "senderId"},
        {SenderNameRole, "senderName"}, {LinkedTextRole, "linkedText"}, {DayStartRole, "dayStart"},
        {DaysAgoRole, "daysAgo"},       {DayRole, "day"},           {FullTimeRole, "fullTime"},
    };
}

QString MessageListModel::senderName(const Message &message) const
{
    // Only a chat id that names a group gives a group state; direct chats get null and so an empty
    // name, as do outgoing messages.
    const protocol::GroupState *group = m_store.groups().group(m_chatId);
    if (!group || message.isOutgoing()) {
        return {};
    }
    // Members are looked up by the first 8 characters of the sender id; a sender the group state
    // does not list is shown as those 8 characters.
    const protocol::GroupMember *member = group->member(message.senderId().left(8).toStdString());
    return member ? QString::fromStdString(member->name) : message.senderId().left(8);
}

const QList<Message> &MessageListModel::storeList() const
{
    // A static empty list, so that a chat with no entry in the store still gets a reference that
    // outlives the call.
    static const QList<Message> none;
    const MessageMap &all = m_store.state().messages;
    const auto found = all.constFind(m_chatId);
    return found == all.cend() ? none : *found;
}

const Message &MessageListModel::messageAt(int row) const
{
    // With m_count 5, row 0 is store index 4 and row 4 is index 0. Indexing uses m_count rather
    // than the list's current size, so entries the store holds but has not yet announced stay out
    // of the rows.
    return storeList().at(m_count - 1 - row);
}

int MessageListModel::rowOf(const QString &messageId) const
{
    const auto found = m_indexOf.constFind(messageId);
    return found == m_indexOf.cend() ? -1 : m_count - 1 - *found;
}

void MessageListModel::reload()
{
    // The count and the index are rebuilt between begin and end, so views never see rows measured
    // against the old count.
    beginResetModel();
    const QList<Message> &list = storeList();
    m_count = int(list.size());
    m_indexOf.clear();
    m_indexOf.reserve(m_count);
    for (int i = 0; i < m_count; ++i) {
        m_indexOf.insert(list.at(i).id(), i);
    }
    endResetModel();
    Q_EMIT countChanged();
}

void MessageListModel::onAppended(const QString &chatId)
{
    if (chatId != m_chatId) {
        return;
    }
    const QList<Message> &list = storeList();
    const int before = m_count;
    // Everything past the old count counts as appended; a list that shrank or did not grow leaves
    // the model as it is.
    const int added = int(list.size()) - before;
    if (added <= 0) {
        return;
    }
    // New messages are the newest: they go in at the top rows.
    beginInsertRows({}, 0, added - 1);
    // m_count grows only after beginInsertRows. Existing ids keep their store indices, since only
    // indices from `before` on are added.
    m_count = int(list.size());
    for (int i = before; i < m_count; ++i) {
        m_indexOf.insert(list.at(i).id(), i);
    }
    endInsertRows();
    Q_EMIT countChanged();
}

void MessageListModel::onChanged(const QString &chatId, const QString &previousId)
{
    if (chatId != m_chatId) {
        return;
    }
    // An id the model has not indexed is ignored.
    const auto found = m_indexOf.constFind(previousId);
    if (found == m_indexOf.cend()) {
        return;
    }
    const int at = *found;
    const QList<Message> &list = storeList();
    if (list.size() != m_count || at >= m_count) {
        // Not a change in place after all: start again from the store.
        reload();
        return;
    }
    // The change may give the message a new id, with the old one passed as previousId; the index
    // is re-keyed so that rowOf and later changes find it.
    const QString id = list.at(at).id();
    if (id != previousId) {
        m_indexOf.remove(previousId);
        m_indexOf.insert(id, at);
    }
    // Store index to row: in a list of 5, index 4 is row 0 and index 2 is row 2.
    const int row = m_count - 1 - at;
    Q_EMIT dataChanged(index(row), index(row));
}

} // namespace corvane
