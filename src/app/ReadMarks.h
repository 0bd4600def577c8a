#pragma once

#include <QList>
#include <QSet>
#include <QString>

namespace corvane {

class MessageListModel;

// Which messages to report as read while a conversation is open: the
// incoming, unread messages in the rows really on screen, each at most once
// for the life of this object (one opening of the conversation).
class ReadMarks {
public:
    struct ToMark {
        QString messageId;
        QString senderId;
    };

    // topRow and bottomRow are the rows under the top and the bottom edge of
    // the list's viewport (the newest row is 0, at the bottom). -1 at the top
    // edge means the edge is above the oldest row, -1 at the bottom edge
    // below the newest; -1 at both means the list cannot tell, and nothing
    // is taken.
    QList<ToMark> take(const MessageListModel &model, int topRow, int bottomRow);

private:
    QSet<QString> m_marked;
};

} // namespace corvane
