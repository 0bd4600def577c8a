#pragma once

#include "storage/StorageKey.h"
#include "stores/chat/ChatState.h"
#include "stores/chat/StoredSession.h"

#include <SQLiteCpp/Statement.h>

#include <QHash>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace SQLite {
class Database;
}

namespace corvane::history {

// The chat history as rows in its own SQLite file:
//
//   chats     one row per entry of the chat list, "position" giving the order
//   messages  one row per message, keyed by the chat id its list is filed
//             under and "seq", its place in that list
//   sessions  one row per chat with a Double Ratchet session, the whole
//             session sealed, so a message and the session state that sealed
//             or opened it are committed in the same transaction
//   meta      "schema" (the layout; an older one is upgraded on open); once an older history was moved in, "migrated"; once
//             the sessions were moved out of the secure key store,
//             "sessions_moved"; "pending_written", the last generation of
//             pending saves written into the tables
//
// A small save (a message received or sent, a status: no row deleted) is not
// committed to the tables: the rows it would change are recorded as a
// patchset and appended to the pending saves beside the file
// (PendingSaves.h), which is a few hundred bytes on the disk where a commit
// rewrites several pages. The pending saves are written into the tables in
// one transaction when they grow past a bound, when a save deletes rows or is
// large, before anything else reads or changes the tables, and on close; and
// on the next open after a crash.
//
// Message texts, the frames kept with unsent messages, chat previews and
// sessions are sealed (SealedText.h) under the storage key; ids, times,
// statuses and flags stay plain columns.
//
// Not thread-safe: one thread at a time (ChatHistory keeps it on one worker).
// It remembers what it last read or wrote, so save() writes only what differs
// from that: a new message is an insert, a changed one an update, a deleted
// chat a delete, all in one transaction.
class PendingSaves;

class HistoryDatabase {
public:
    struct Opened {
        bool ok = false;
        QString error;        // why it could not be opened (when !ok)
        QString damageReason; // set when a damaged file was moved aside
        QString keptAt;       // where the damaged file was moved
    };
    // Opens or creates the file (0600). A damaged file is moved aside with its
    // companions and a new one started.
    Opened open(const QString &path);
    HistoryDatabase();
    ~HistoryDatabase();

    bool isMigrated();
    // Reads every page; empty when sound, else what is wrong.
    QString check();
    // Writes an older history as rows, and marks the move as done, in one
    // transaction. Throws SQLite::Exception when it could not be committed.
    void migrate(const QList<Chat> &chats, const MessageMap &messages, const StorageKey &key);

    bool areSessionsMoved();
    // Writes the sessions an earlier version kept in the secure key store as
    // rows (a session already stored here is kept), and marks the move as
    // done, in one transaction. Throws SQLite::Exception when it could not be
    // committed.
    void moveSessions(const StoredSessions &sessions, const StorageKey &key);
    // Every stored session; `skipped` counts rows that cannot be opened.
    StoredSessions readSessions(const StorageKey &key, int &skipped);

    // First part of a load: the chat list and the newest `pageSize` messages
    // of every conversation.
    struct Front {
        QList<Chat> chats;
        MessageMap pages;
        int skipped = 0;
    };
    Front readFront(const StorageKey &key, int pageSize);
    // The rest: the messages older than the pages, and every id in the
    // history (chat by chat, oldest first).
    struct Rest {
        MessageMap older;
        ReceivedIds ids;
        int skipped = 0;
    };
    Rest readRest(const StorageKey &key);
    // The same a list at a time: the lists readFront found, in order, and one
    // list's messages older than its page with every id of the list.
    QStringList listIds() const;
    struct Older {
        MessageList messages;
        QStringList ids;
        int skipped = 0;
    };
    Older readOlder(const QString &listId, const StorageKey &key);

    // What one save did.
    struct Written {
        int inserted = 0;
        int updated = 0;
        int deleted = 0;
    };
    // Writes the difference to the state last read or written (chats,
    // messages and, when given, sessions) in one transaction. Throws
    // SQLite::Exception when it could not be committed (nothing is then taken
    // as written).
    Written save(const QList<Chat> &chats, const MessageMap &messages, const StorageKey &key,
                 const std::optional<StoredSessions> &sessions = std::nullopt);

    // Deletes every message older than this time (ms since the epoch), in one
    // transaction; gives how many rows went. Deleted content is overwritten
    // in the file (secure_delete).
    int deleteBefore(qint64 cutoffMillis);
    // Copies the write-ahead log into the file and empties it, so no earlier
    // copy of a deleted row stays in the log.
    void truncateLog();

    // Deletes every chat, message and session, and leaves no trace of them in the file
    // or its write-ahead log.
    void clear();

    // Writes the pending saves into the tables now. Throws SQLite::Exception
    // when that could not be committed (they stay pending).
    void writePending();
    // How many saves are pending.
    int pendingSaves() const;

private:
    struct SavedList {
        MessageList messages;
        std::vector<qint64> seqs; // the row of each message
        qint64 nextSeq = 0;       // past every row of the list, damaged ones too
        qint64 pageStart = 0;     // rows from here on were read by readFront
    };
    struct SavedChats {
        QList<Chat> chats;
        std::vector<qint64> positions;
        qint64 minPosition = 0; // bounds of every row, damaged ones too
        qint64 maxPosition = -1;
    };

    // The statements that write one list's rows, made once per save.
    struct ListStatements {
        SQLite::Statement insertMessage;
        SQLite::Statement updateMessage;
        SQLite::Statement updateReceipt;
        SQLite::Statement deleteMessage;
        SQLite::Statement deleteList;
    };

    // Creates what is missing; gives the layout the file was in (the
    // current one for a new file).
    int createSchema();
    // Brings a file of an older layout to the current one, every row kept.
    void upgradeSchema(int from);
    // Inside a transaction: the pending saves into the tables, and the mark
    // that their generation is written.
    void applyPending();
    void markPendingWritten();
    // The parts of one save, inside its transaction: each writes what
    // changed since the last save and gives what is saved afterwards.
    SavedChats writeChats(const QList<Chat> &chats, const StorageKey &key, Written &written);
    std::map<QString, SavedList> writeMessages(const MessageMap &messages, const StorageKey &key,
                                               Written &written);
    SavedList writeList(const QString &id, const MessageList &now, const SavedList &saved,
                        const StorageKey &key, ListStatements &sql, Written &written);
    MessageList readRows(const std::string &listKey, qint64 below, bool newestFirst, int limit,
                         const StorageKey &key, std::vector<qint64> &seqs, qint64 *lastSeq, qint64 *firstSeq,
                         int &skipped);

    std::unique_ptr<SQLite::Database> m_db;
    std::unique_ptr<PendingSaves> m_pending;
    QString m_path;
    SavedChats m_chats;
    std::map<QString, SavedList> m_lists;
    StoredSessions m_sessions;
};

} // namespace corvane::history
