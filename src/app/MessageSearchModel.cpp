/*
 * Holds the result of the last searchMessages call as rows. setSearchText and the store's reset
 * and chat-removal signals rerun the whole search for at most kLimit hits, replacing the rows
 * through a model reset. Rows show the hit's fields, a marked HTML snippet and two renderings of
 * the time.
 */
#include "MessageSearchModel.h"

#include "TilePreview.h"
#include "stores/chat/ChatNotifier.h"

#include <QLocale>

namespace corvane {

MessageSearchModel::MessageSearchModel(ChatNotifier &store, QObject *parent)
    : QAbstractListModel(parent), m_store(store)
{
    // Only resets and chat removals search again; appended or changed messages leave the current
    // hits in place.
    connect(&m_store, &ChatNotifier::stateReset, this, &MessageSearchModel::search);
    connect(&m_store, &ChatNotifier::chatRemoved, this, &MessageSearchModel::search);
}

int MessageSearchModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_hits.size());
}

QVariant MessageSearchModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return {};
    }
    const MessageHit &hit = m_hits.at(index.row());
    switch (role) {
    case ChatIdRole:
        return hit.chatId;
    case ChatNameRole:
        return hit.chatName;
    case MessageIdRole:
        return hit.messageId;
    case Qt::DisplayRole:
    case SnippetRole:
        return hit.snippet;
    case SnippetMarkedRole:
        // The snippet is split at the match before escaping, because escaping can lengthen the
        // text and would shift matchStart. For example, "a<b" with the match "b" at 2 gives
        // "a&lt;<b>b</b>".
        return hit.snippet.left(hit.matchStart).toHtmlEscaped() + QStringLiteral("<b>")
               + hit.snippet.mid(hit.matchStart, hit.matchLength).toHtmlEscaped() + QStringLiteral("</b>")
               + hit.snippet.mid(hit.matchStart + hit.matchLength).toHtmlEscaped();
    case TimeRole:
        return tileTime(hit.time, QDateTime::currentDateTime(), QLocale());
    case FullTimeRole:
        return QLocale().toString(hit.time.toLocalTime(), QLocale::LongFormat);
    default:
        return {};
    }
}

QHash<int, QByteArray> MessageSearchModel::roleNames() const
{
    return {
        {ChatIdRole, "chatId"},       {ChatNameRole, "chatName"}, {MessageIdRole, "messageId"},
        {SnippetRole, "snippet"},     {SnippetMarkedRole, "snippetMarked"},
        {TimeRole, "time"},           {FullTimeRole, "fullTime"},
    };
}

void MessageSearchModel::setSearchText(const QString &text)
{
    // An unchanged text neither searches nor signals.
    if (text == m_search) {
        return;
    }
    m_search = text;
    search();
    Q_EMIT searchTextChanged();
}

void MessageSearchModel::search()
{
    const int before = int(m_hits.size());
    beginResetModel();
    m_hits = searchMessages(m_store.state(), m_search, kLimit);
    endResetModel();
    // countChanged fires only when the number of hits differs; the reset itself tells views about
    // the new contents.
    if (before != m_hits.size()) {
        Q_EMIT countChanged();
    }
}

} // namespace corvane
