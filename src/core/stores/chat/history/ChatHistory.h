#pragma once

#include "stores/chat/ChatState.h"
#include "stores/chat/StoredSession.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThreadPool>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace corvane {

class PreferencesStore;
class SecureStorage;
class StorageKey;

namespace history {
class HistoryDatabase;
}

// The chat list and every conversation's messages on disk, as rows of their
// own SQLite file beside the preferences ("history.sqlite"), texts sealed
// under the profile's storage key (HistoryDatabase.h has the layout).
//
// Loading comes in two parts so the chat list shows before a long history is
// read: loadFront() gives the chats and each conversation's newest messages,
// loadRest() everything older. A history an earlier version kept in the
// preferences ("cv_chats_1", "cv_messages_1" and the keys before them) is
// moved in by the first loadFront(), in one transaction; the preferences lose
// those keys only after it committed, and the file is then rebuilt so their
// text is gone from it.
//
// Each chat's Double Ratchet session is a row of the same file, written by the
// same save() as the messages, so a message and the session state that sealed
// or opened it are on disk together or not at all. Sessions an earlier version
// kept in the secure key store (or, before that, in the preferences) are moved
// in by the first loadFront(), in one transaction, and removed from there once
// it has committed.
//
// save() writes the difference to what was last loaded or saved, in one
// transaction. All file work runs on one worker thread, one job at a time.
//
// What cannot be read is never a reason to lose the rest: a damaged file is
// moved aside and a new one started, a damaged record skipped; either way
// damage() says so and damaged() is emitted, for the user to be told.
class ChatHistory : public QObject {
    Q_OBJECT
public:
    // How many of each conversation's newest messages the first part holds.
    static constexpr int kPageSize = 50;

    ChatHistory(QString databasePath, SecureStorage &secure, PreferencesStore &prefs,
                QObject *parent = nullptr);
    ~ChatHistory() override;

    // The history file beside a preferences database.
    static QString pathBeside(const QString &preferencesPath);

    struct Front {
        QList<Chat> chats;
        MessageMap pages;
        StoredSessions sessions;
    };
    // Throws std::runtime_error when there is no history to read (the file
    // cannot be opened, no storage key); saves then fail too.
    QCoro::Task<Front> loadFront();
    // For a reader of the chat list alone: loadFront() then reads no
    // messages (its pages stay empty; loadOlder() reads a whole list).
    void readNoMessagesUpFront() { m_frontPage = 0; }

    struct Rest {
        MessageMap older;
        // Every message id of the history.
        ReceivedIds ids;
    };
    // Reads list by list. A list asked for by loadSoon() goes first and is
    // handed out at once by olderLoaded(), not in the Rest.
    QCoro::Task<Rest> loadRest();
    // One list's messages older than its page in loadFront(), read on their
    // own (for a caller that reads no more of the history).
    QCoro::Task<MessageList> loadOlder(QString chatId);
    // The conversation was opened: its older messages are wanted now.
    void loadSoon(const QString &chatId);

    // Puts what loadRest() gave in front of the lists loadFront() gave, in a
    // state that may have changed since: a list whose front page is no longer
    // at its start (deleted meanwhile) is left as it is.
    MessageMap merged(MessageMap current, const MessageMap &older) const;

    // Writes the chats, messages and sessions in one transaction; false when
    // they could not be written (lastError() says why; the next save tries
    // again).
    // Without sessions, the stored ones stay as they are.
    QCoro::Task<bool> save(QList<Chat> chats, MessageMap messages,
                           std::optional<StoredSessions> sessions = std::nullopt);
    const QString &lastError() const { return m_lastError; }
    // Small saves wait beside the file and go into its tables in batches (on
    // the disk either way); this writes the waiting ones into the tables now.
    // False when that failed (lastError() says why).
    QCoro::Task<bool> writePending();
    // The next save first deletes every message older than `cutoff` from the
    // file, then wipes the write-ahead log, so none of them lingers on disk.
    void purgeBefore(const QDateTime &cutoff);
    // Whether loadFront() opened the file: until then every save fails.
    bool isOpen() const { return m_open; }

    struct Damage {
        QString keptAt; // the damaged file, or the file that could not be read
        int skippedRecords = 0;
    };
    const std::optional<Damage> &damage() const { return m_damage; }

    const QString &filePath() const { return m_path; }

Q_SIGNALS:
    // damage() was set or changed.
    void damaged();
    // The messages of a list asked for by loadSoon() older than its page in
    // loadFront() (merged() puts them in front).
    void olderLoaded(const QString &chatId, const corvane::MessageList &older);

private:
    QCoro::Task<> moveOlderHistory();
    QCoro::Task<> moveOlderSessions(bool moved);
    QCoro::Task<> checkInBackground();
    // Hands out what was read of the lists asked for.
    void deliverWanted();
    void reportDamage(const QString &keptAt, int skipped);
    static void throwIfClosed(const QPointer<ChatHistory> &alive);
    void log(const QString &line) const;
    void clearOnDisk();

    QString m_path;
    SecureStorage &m_secure;
    PreferencesStore &m_prefs;
    std::shared_ptr<const StorageKey> m_key;
    // Touched only by jobs on m_worker.
    std::shared_ptr<history::HistoryDatabase> m_db;
    bool m_open = false;
    // The first message of each front page, to find it again when merging.
    QHash<QString, QString> m_pageHeads;
    // While loadRest() runs: the lists not read yet, those asked for first,
    // and what was read of the others.
    QSet<QString> m_restPending;
    QStringList m_restWanted;
    // Conversations opened during this load.
    QSet<QString> m_wanted;
    MessageMap m_restOlder;
    bool m_restRunning = false;
    std::optional<Damage> m_damage;
    QString m_lastError;
    // Asked for by purgeBefore(), done by the next save: ms since the epoch.
    std::optional<qint64> m_purgeBefore;
    // How many of each list's newest messages loadFront() reads.
    int m_frontPage = kPageSize;
    QThreadPool m_worker;
};

} // namespace corvane
