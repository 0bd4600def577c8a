#pragma once

#include "MessageSearch.h"

#include <QAbstractListModel>
#include <QList>
#include <QtQml/qqmlregistration.h>

namespace corvane {

class ChatNotifier;

// The messages the chat list's search finds, newest first: which chat, a
// snippet with the match marked and the time. Searched again whenever the
// search text changes or the history is (re)loaded.
class MessageSearchModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The message search comes from Chats.messageResults")
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)

public:
    enum Role {
        ChatIdRole = Qt::UserRole + 1,
        ChatNameRole,
        MessageIdRole,
        // The snippet as plain text.
        SnippetRole,
        // The snippet as rich text, the match in bold (the text escaped).
        SnippetMarkedRole,
        // Its time of day when of today, else its date.
        TimeRole,
        // Date and time in full.
        FullTimeRole,
    };
    Q_ENUM(Role)

    // The most results listed.
    static constexpr int kLimit = 100;

    explicit MessageSearchModel(ChatNotifier &store, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    QString searchText() const { return m_search; }
    void setSearchText(const QString &text);

Q_SIGNALS:
    void searchTextChanged();
    void countChanged();

private:
    void search();

    ChatNotifier &m_store;
    QString m_search;
    QList<MessageHit> m_hits;
};

} // namespace corvane
