#pragma once

#include <QString>

namespace corvane {

// The chat list's search: an empty search text keeps every chat; otherwise
// the name, trimmed and in lower case, must contain the search text trimmed
// and in lower case (so a text of blanks keeps every chat too).
QString searchNeedle(const QString &searchText);
bool nameMatches(const QString &name, const QString &searchText);

// The first user-perceived character of the trimmed name in upper case; "?"
// for a blank name.
QString nameInitial(const QString &name);

} // namespace corvane
