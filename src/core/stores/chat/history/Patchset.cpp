// The session extension's declarations are only seen with these set.
#define SQLITE_ENABLE_SESSION 1
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include <sqlite3.h>

#include "stores/chat/history/Patchset.h"

#include <SQLiteCpp/Exception.h>

namespace corvane::history {
namespace {

// Conflict handler for sqlite3changeset_apply. A row whose key already exists, or whose current
// values differ from the recorded ones, is overwritten with the patchset's values. A row the
// patchset updates or deletes that no longer exists is skipped. Any other conflict kind, such as a
// constraint or foreign key failure, aborts the apply, which then returns an error.
int onConflict(void *, int conflict, sqlite3_changeset_iter *)
{
    switch (conflict) {
    case SQLITE_CHANGESET_CONFLICT: // the row is there already: take the recorded one
    case SQLITE_CHANGESET_DATA:
        return SQLITE_CHANGESET_REPLACE;
    case SQLITE_CHANGESET_NOTFOUND: // the row is gone already
        return SQLITE_CHANGESET_OMIT;
    default:
        return SQLITE_CHANGESET_ABORT;
    }
}

} // namespace

PatchRecorder::PatchRecorder(sqlite3 *db)
{
    // A null table name in the attach below records changes to every table of the "main" database
    // that has a primary key, including tables created after this call.
    int status = sqlite3session_create(db, "main", &m_session);
    if (status == SQLITE_OK) {
        status = sqlite3session_attach(m_session, nullptr);
    }
    if (status != SQLITE_OK) {
        // When attach fails the session already exists. A constructor that throws never reaches
        // the destructor, so the session must be deleted here.
        if (m_session) {
            sqlite3session_delete(m_session);
        }
        throw SQLite::Exception("cannot record the changes of a save", status);
    }
}

PatchRecorder::~PatchRecorder()
{
    sqlite3session_delete(m_session);
}

QByteArray PatchRecorder::patchset() const
{
    int size = 0;
    void *data = nullptr;
    // SQLite allocates the buffer with its own allocator. QByteArray copies it, so it is released
    // with sqlite3_free right after.
    const int status = sqlite3session_patchset(m_session, &size, &data);
    if (status != SQLITE_OK) {
        throw SQLite::Exception("cannot read the changes of a save", status);
    }
    QByteArray patchset(static_cast<const char *>(data), size);
    sqlite3_free(data);
    return patchset;
}

void applyPatchset(sqlite3 *db, const QByteArray &patchset)
{
    // The C API takes a non-const pointer and an int size, hence the cast. The patchset is only
    // read.
    const int status = sqlite3changeset_apply(db, int(patchset.size()),
                                              const_cast<char *>(patchset.constData()), nullptr,
                                              onConflict, nullptr);
    if (status != SQLITE_OK) {
        throw SQLite::Exception("cannot apply a pending save", status);
    }
}

} // namespace corvane::history
