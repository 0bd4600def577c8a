#pragma once

#include <QFuture>
#include <QFutureWatcher>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <variant>

namespace SQLite {
class Database;
}

namespace corvane {

class Profile;

// The client's persistent key-value store of texts and booleans. Each value
// keeps its kind: getString on a key holding a boolean gives nothing, and the
// other way round (kindOf tells which kind a key holds).
//
// Reads come from memory; every change is visible to reads at once. From the
// next turn of the event loop a worker thread writes the changes to disk, all
// changes of that turn in one SQLite transaction (WAL journal in the profile's
// data folder), so a large value never stalls the interface and a crash
// leaves each key with either its old or its new value. Batches land in the
// order they were made. flush() waits for a batch under way and writes the
// rest at once; the destructor flushes too.
//
// A damaged database is moved aside (kept) with a WARNING line and the store
// starts empty. A database that cannot be opened for writing (read-only
// folder, another lock holder) is read if possible and the store then lives in
// memory for this run (isPersistent() is false). A write that fails later (full
// disk) keeps the changes pending and tries again with the next change. Either
// way an ERROR line is logged and nothing on disk is deleted.
class PreferencesStore : public QObject {
    Q_OBJECT
public:
    enum class Kind { text, boolean };

    explicit PreferencesStore(const Profile &profile, QObject *parent = nullptr);
    // The database file itself; its folder is created when missing.
    explicit PreferencesStore(const QString &databasePath, QObject *parent = nullptr);
    ~PreferencesStore() override;

    std::optional<QString> getString(const QString &key) const;
    std::optional<bool> getBool(const QString &key) const;
    std::optional<Kind> kindOf(const QString &key) const;
    bool containsKey(const QString &key) const;
    QStringList keys() const;

    void setString(const QString &key, const QString &value);
    void setBool(const QString &key, bool value);
    void remove(const QString &key);
    // Removes every key.
    void clear();

    // Writes pending changes now. False when they could not be written (they
    // stay pending and are tried again with the next change or flush).
    bool flush();
    // False when the store could not open its file and lives in memory only.
    bool isPersistent() const { return db_ != nullptr; }
    // True while any change is not yet on disk (waiting or being written).
    bool hasPendingChanges() const
    {
        return writerBusy_ || clearPending_ || compactPending_ || !pending_.isEmpty();
    }
    // Starts writing the pending changes on a worker thread now, and completes
    // once every change made so far is on disk (true) or a write failed
    // (false; the changes stay pending).
    QCoro::Task<bool> persist();
    // Writes the pending changes, then rebuilds the file and empties its
    // write-ahead log, so values removed so far leave no trace in free pages
    // or the log. False when that could not be done (tried again later).
    QCoro::Task<bool> compact();

    // Where a damaged database found at start was moved, if one was.
    const std::optional<QString> &movedAsideTo() const { return movedAsideTo_; }
    const QString &filePath() const { return path_; }

    using Value = std::variant<QString, bool>;
    struct PreferenceBatch {
        // A key mapped to nothing is a removal.
        QHash<QString, std::optional<Value>> changes;
        bool clear = false;
        bool compact = false;
    };

Q_SIGNALS:
    // A background write ended (false: it failed and its changes are pending again).
    void writeFinished(bool written);
    // clear() removed every key.
    void cleared();

public:

    // The app-wide store, created on first use in Profile::app()'s data folder.
    static PreferencesStore &instance();

private:

    void open();
    bool openDatabase();
    void loadReadOnly();
    void loadRows(SQLite::Database &db);
    void change(const QString &key, std::optional<Value> value);
    void scheduleFlush();

    QString path_;
    std::unique_ptr<SQLite::Database> db_;
    QHash<QString, Value> values_;
    // Changes not yet on disk: a key mapped to nothing is a removal.
    QHash<QString, std::optional<Value>> pending_;
    bool clearPending_ = false;
    bool compactPending_ = false;
    bool flushScheduled_ = false;
    std::optional<QString> movedAsideTo_;

    // The background writer: one batch at a time, on the same connection.
    void writeInBackground();
    void finishBackgroundWrite();
    bool settleWriter();
    void restorePending(PreferenceBatch batch, const QString &error);
    QFuture<bool> writer_;
    bool writerBusy_ = false;
    bool writeAgain_ = false;
    std::shared_ptr<PreferenceBatch> inFlight_;
    std::shared_ptr<QString> inFlightError_;
};

} // namespace corvane
