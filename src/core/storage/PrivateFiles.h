#pragma once

#include <QString>

namespace corvane {

// The client's own folders and files are for the user alone: folders 0700,
// files 0600. Both create nothing but the folder and only ever take rights
// away, so a file made before with looser rights is tightened at start.

// Makes the folder and whichever of its parents are missing, each 0700 (a
// folder that exists is left as it is). False when it cannot be made.
bool createPrivateFolders(const QString &dir);
// Makes the folder (and its missing parents, 0700) if needed and sets it to
// 0700. False when it cannot be made.
bool makePrivateFolder(const QString &dir);
// Sets the file to 0600 when it exists; a missing file is left missing.
void makeFilePrivate(const QString &path);
// Creates an empty file with 0600 when there is none, so whatever opens it
// next (SQLite, with its journal files following its rights) never creates
// it readable by others.
void createPrivateFile(const QString &path);

} // namespace corvane
