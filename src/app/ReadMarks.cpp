/*
 * Chooses which visible messages to report as read, and remembers every id it has handed out in
 * m_marked.
 */
#include "ReadMarks.h"

#include "MessageListModel.h"

#include <algorithm>

namespace corvane {

QList<ReadMarks::ToMark> ReadMarks::take(const MessageListModel &model, int topRow, int bottomRow)
{
    QList<ToMark> out;
    const int count = model.rowCount();
    if (count == 0 || (topRow < 0 && bottomRow < 0)) {
        return out;
    }
    // A missing edge means the list's end: the oldest row for the top, row 0 for the bottom. For
    // example, top -1 and bottom 3 in 10 rows take rows 3 to 9.
    int lastRow = topRow < 0 ? count - 1 : topRow;
    int firstRow = bottomRow < 0 ? 0 : bottomRow;
    if (firstRow > lastRow) {
        std::swap(firstRow, lastRow);
    }
    for (int row = firstRow; row <= std::min(lastRow, count - 1); ++row) {
        const Message &message = model.messageAt(row);
        // Outgoing messages, read ones and any already returned are skipped, so each id is
        // returned at most once.
        if (message.isOutgoing() || message.status() == MessageStatus::read || m_marked.contains(message.id())) {
            continue;
        }
        m_marked.insert(message.id());
        out.append({message.id(), message.senderId()});
    }
    return out;
}

} // namespace corvane
