#pragma once

#include <QByteArray>

struct sqlite3;
struct sqlite3_session;

namespace corvane::history {

// Records what the statements run on a connection change, from its creation
// on, as a patchset: each inserted row, the new values of each updated row
// and the key of each deleted row, in SQLite's own binary form.
class PatchRecorder {
public:
    // Watches every table of the main database. Throws SQLite::Exception when
    // the connection cannot record.
    explicit PatchRecorder(sqlite3 *db);
    ~PatchRecorder();
    PatchRecorder(const PatchRecorder &) = delete;
    PatchRecorder &operator=(const PatchRecorder &) = delete;

    // What was changed so far. Throws SQLite::Exception when it cannot be read.
    QByteArray patchset() const;

private:
    sqlite3_session *m_session = nullptr;
};

// Applies a patchset recorded by PatchRecorder, inside the caller's
// transaction. A row already inserted is replaced and a row already gone is
// skipped, so a patchset applied twice leaves what applying it once does.
// Throws SQLite::Exception when it cannot be applied.
void applyPatchset(sqlite3 *db, const QByteArray &patchset);

} // namespace corvane::history
