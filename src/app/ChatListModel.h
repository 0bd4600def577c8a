#pragma once

#include "models/Chat.h"

#include "TilePreview.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace corvane {

class ChatNotifier;

// The chat list, pinned chats first and otherwise in the store's order,
// filtered by the search text. Rows follow the store's fine-grained notices
// one at a time.
class ChatListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The chat list comes from Chats.chatList")
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
    // The store holds no chat at all (as opposed to: none matches the search).
    Q_PROPERTY(bool storeEmpty READ storeEmpty NOTIFY countChanged)

public:
    enum Role {
        ChatIdRole = Qt::UserRole + 1,
        NameRole,
        InitialRole,
        ChatTypeRole,
        LastMessageRole,
        // The newest message could not be decrypted: the tile shows the
        // "encrypted message" text (translated) for it.
        LastMessageEncryptedRole,
        // The newest message is the user's own.
        LastMessageOwnRole,
        // Its time of day when it is of today, else its date.
        LastMessageTimeRole,
        UnreadCountRole,
        PinnedRole,
        // No notification comes from it; it shows a muted mark.
        MutedRole,
        OnlineRole,
        AvatarPathRole,
        PeerPublicKeyRole,
        TrustLevelRole,
    };
    Q_ENUM(Role)

    explicit ChatListModel(ChatNotifier &store, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    QString searchText() const { return m_search; }
    void setSearchText(const QString &text);
    bool storeEmpty() const;

    // The row showing this chat, or -1.
    Q_INVOKABLE int rowOf(const QString &chatId) const;
    // The chat shown in this row, or an empty text.
    Q_INVOKABLE QString chatIdAt(int row) const;

Q_SIGNALS:
    void searchTextChanged();
    void countChanged();

private:
    bool accepts(const Chat &chat) const;
    // The row the chat belongs at among the other listed chats.
    int placeOf(const Chat &chat) const;
    TilePreview preview(const Chat &chat) const;
    void rebuild();
    void reindexFrom(int row);
    void onAdded(const QString &chatId);
    void onChanged(const QString &chatId);
    void onRemoved(const QString &chatId);

    ChatNotifier &m_store;
    QString m_search;
    QString m_needle;
    QList<Chat> m_rows;
    QHash<QString, int> m_rowOf;
};

} // namespace corvane
