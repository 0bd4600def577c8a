#pragma once

#include "models/Message.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QtQml/qqmlregistration.h>

namespace corvane {

class ChatNotifier;

// One chat's messages, newest at row 0 (the list grows upwards from the
// bottom). A new message inserts row 0; a status change updates its row;
// messages that auto-delete took are gone from a fresh list (the store no
// longer holds them when it says so, so rows cannot be removed one by one).
class MessageListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Messages come from a Conversation")
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)

public:
    enum Role {
        MessageIdRole = Qt::UserRole + 1,
        TextRole,
        HasTextRole,
        OutgoingRole,
        StatusRole,
        TimeRole,
        SenderIdRole,
        // In a group: the sender's name as the group's state gives it.
        SenderNameRole,
        // The text with its web addresses as links (rich text), or empty
        // when it has none.
        LinkedTextRole,
        // The oldest message of its day in the chat: a day separator goes
        // above it.
        DayStartRole,
        // Days between its day and today (0 today, 1 yesterday).
        DaysAgoRole,
        // Its date as the interface's language writes it.
        DayRole,
        // Date and time in full.
        FullTimeRole,
    };
    Q_ENUM(Role)

    MessageListModel(ChatNotifier &store, QString chatId, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const QString &chatId() const { return m_chatId; }
    // The message shown at this row; the row must be valid.
    const Message &messageAt(int row) const;
    // The sender's name in a group chat; empty elsewhere.
    QString senderName(const Message &message) const;
    // The row showing this message id, or -1.
    Q_INVOKABLE int rowOf(const QString &messageId) const;

Q_SIGNALS:
    void countChanged();

private:
    void reload();
    void onAppended(const QString &chatId);
    void onChanged(const QString &chatId, const QString &previousId);

    ChatNotifier &m_store;
    QString m_chatId;
    // The chat's list in the store, read in place: a copy held here would
    // make every append copy the whole history.
    const QList<Message> &storeList() const;

    // How many of the store's messages the rows show (the first m_count).
    int m_count = 0;
    // Message id → its index in the store's list.
    QHash<QString, int> m_indexOf;
};

} // namespace corvane
