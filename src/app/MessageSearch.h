#pragma once

#include "stores/chat/ChatState.h"

#include <QDateTime>
#include <QList>
#include <QString>

namespace corvane {

// One message whose text holds the search text.
struct MessageHit {
    QString chatId;
    QString chatName;
    QString messageId;
    QDateTime time;
    // A short piece of the text around the match, on one line ("…" where it
    // was cut), and where the match lies in it.
    QString snippet;
    qsizetype matchStart = 0;
    qsizetype matchLength = 0;
};

// The messages of the listed chats whose text contains the search text,
// ignoring case and accents, newest first and at most `limit` of them. Works
// on the history in memory: nothing about the texts is kept between
// searches. A blank search text finds nothing.
QList<MessageHit> searchMessages(const ChatState &state, const QString &searchText, int limit);

} // namespace corvane
