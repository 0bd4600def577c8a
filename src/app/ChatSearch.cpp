/*
 * Implements the chat list's name filter and the initial a chat tile shows.
 */
#include "ChatSearch.h"

#include <QTextBoundaryFinder>

namespace corvane {

QString searchNeedle(const QString &searchText)
{
    return searchText.trimmed().toLower();
}

bool nameMatches(const QString &name, const QString &searchText)
{
    if (searchText.isEmpty()) {
        return true;
    }
    return name.trimmed().toLower().contains(searchNeedle(searchText));
}

QString nameInitial(const QString &name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) {
        return QStringLiteral("?");
    }
    // Cutting at the first grapheme boundary keeps an accented letter or a joined emoji whole;
    // when no boundary is found (-1), one code unit is taken.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, trimmed);
    const qsizetype end = graphemes.toNextBoundary();
    return trimmed.left(end > 0 ? end : 1).toUpper();
}

} // namespace corvane
