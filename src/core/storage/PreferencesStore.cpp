/*
 * Keeps every preference in an in-memory hash and mirrors changes into one SQLite table through a
 * worker thread. Opening loads all rows, moving a damaged file aside or falling back to a
 * read-only load. Each set, remove or clear updates values_ at once and records the change in
 * pending_. scheduleFlush then queues writeInBackground for the next event-loop turn, which hands
 * pending_ to writeBatch on a pool thread. finishBackgroundWrite puts back the changes of a failed
 * batch and starts another batch when more changes arrived. flush() and the destructor wait for
 * the running batch and then write the rest on the calling thread.
 */
#include "storage/PreferencesStore.h"

#include "logging/Log.h"
#include "storage/MoveAside.h"
#include "storage/PrivateFiles.h"
#include "storage/Profile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorosignal.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

namespace corvane {
namespace {

const QString kComponent = QStringLiteral("PreferencesStore");

// The codes stored in the kind column; loadRows skips rows with any other code.
constexpr int kText = 0;
constexpr int kBoolean = 1;

// Raised while opening when the file is not a sound preferences database.
struct Damaged {
    QString reason;
};

bool isDamageCode(int code)
{
    // Extended result codes keep the primary code in the low 8 bits, e.g. SQLITE_CORRUPT_VTAB
    // (267) & 0xff = 11 = SQLITE_CORRUPT.
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

std::unique_ptr<SQLite::Database> openForWriting(const QString &path)
{
    auto db =
        std::make_unique<SQLite::Database>(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Waits up to 2000 ms for another connection's lock before a statement fails as busy.
    db->setBusyTimeout(2000);
    // Large pages keep a long value (a big message history) in few overflow
    // pages; this only takes effect when the file is created.
    db->exec("PRAGMA page_size=65536");
    if (db->execAndGet("PRAGMA journal_mode=WAL").getString() != "wal") {
        throw SQLite::Exception("cannot switch the journal to WAL");
    }
    // With WAL, NORMAL keeps the database consistent through any crash; only
    // a power cut may lose the last transactions.
    db->exec("PRAGMA synchronous=NORMAL");
    // Any answer but "ok" makes openDatabase treat the file as damaged and move it aside.
    if (db->execAndGet("PRAGMA quick_check").getString() != "ok") {
        throw Damaged{QStringLiteral("integrity check failed")};
    }
    // The value column has no declared type, so it keeps TEXT for texts and INTEGER for booleans;
    // loadRows checks both against kind.
    db->exec("CREATE TABLE IF NOT EXISTS preferences ("
             "key TEXT PRIMARY KEY NOT NULL, kind INTEGER NOT NULL, value NOT NULL)");
    return db;
}

} // namespace

PreferencesStore::PreferencesStore(const Profile &profile, QObject *parent)
    : PreferencesStore(profile.preferencesPath(), parent)
{
}

PreferencesStore::PreferencesStore(const QString &databasePath, QObject *parent)
    : QObject(parent), path_(databasePath)
{
    // Values are readable as soon as the constructor returns; when opening fails the store still
    // works, in memory only.
    open();
}

PreferencesStore::~PreferencesStore()
{
    // Writes synchronously here, because a flush queued with scheduleFlush is dropped once the
    // object is gone.
    flush();
}

void PreferencesStore::open()
{
    const QString dir = QFileInfo(path_).absolutePath();
    // The store holds the whole chat history: for the user's eyes only.
    if (path_.isEmpty() || !makePrivateFolder(dir)) {
        log(kComponent,
            QStringLiteral("ERROR: cannot create the folder \"%1\"; preferences are kept in memory "
                           "only and will not be saved")
                .arg(dir));
        return;
    }
    // Creates the file as 0600 before SQLite opens it. Leftover -wal and -shm files from an
    // earlier run are tightened too.
    createPrivateFile(path_);
    makeFilePrivate(path_ + QStringLiteral("-wal"));
    makeFilePrivate(path_ + QStringLiteral("-shm"));
    // The read-only load is tried only when a file exists; otherwise the store simply starts
    // empty.
    if (!openDatabase() && QFileInfo::exists(path_)) {
        loadReadOnly();
    }
}

// Opens (or creates) the database for writing and loads every entry. A
// damaged file is moved aside and a fresh one started. False when the store
// must live in memory.
bool PreferencesStore::openDatabase()
{
    // Two attempts: the first may move a damaged file aside, the second opens a fresh file at the
    // same path. Damage on the second attempt, or any other failure, ends in memory-only mode.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::optional<QString> damage;
        QString failure;
        try {
            // The connection moves into db_ only after every row loaded. A throw destroys it,
            // which closes the file before moveAside renames it.
            auto db = openForWriting(path_);
            loadRows(*db);
            db_ = std::move(db);
            return true;
        } catch (const Damaged &e) {
            damage = e.reason;
        } catch (const SQLite::Exception &e) {
            failure = QString::fromUtf8(e.what());
            if (isDamageCode(e.getErrorCode())) {
                damage = failure;
            }
        }
        // Drops rows loaded before the failure, so neither the fresh file nor memory mode starts
        // with half of a damaged file.
        values_.clear();
        if (damage && attempt == 0) {
            const auto aside = moveAside(path_);
            // The log and shared-memory files move with the database, so the fresh database at
            // path_ does not pick up the old file's log.
            if (aside && moveCompanion(path_, *aside, QStringLiteral("-wal")) &&
                moveCompanion(path_, *aside, QStringLiteral("-shm"))) {
                log(kComponent,
                    QStringLiteral("WARNING: the preferences store \"%1\" is damaged (%2); it was "
                                   "moved to \"%3\" and the preferences start empty")
                        .arg(path_, *damage, *aside));
                movedAsideTo_ = *aside;
                continue;
            }
            log(kComponent,
                QStringLiteral("ERROR: the preferences store \"%1\" is damaged (%2) and could not be "
                               "moved aside; preferences are kept in memory only")
                    .arg(path_, *damage));
            return false;
        }
        // Reports the damage reason when there was one, else the SQLite message.
        log(kComponent, QStringLiteral("ERROR: cannot open the preferences store \"%1\" for writing (%2); "
                                       "preferences are kept in memory only and will not be saved")
                            .arg(path_, damage.value_or(failure)));
        return false;
    }
    return false;
}

// The folder cannot be written: show what is on disk without changing it.
void PreferencesStore::loadReadOnly()
{
    const std::string plain = path_.toStdString();
    // A percent-encoded URI that keeps "/", e.g. "/a b/p.sqlite" becomes
    // "file:/a%20b/p.sqlite?immutable=1". immutable lets SQLite read the file without taking locks
    // or creating -shm, even in a read-only folder.
    const std::string immutable = QStringLiteral("file:%1?immutable=1")
                                      .arg(QString::fromUtf8(QUrl::toPercentEncoding(path_, "/")))
                                      .toStdString();
    // A plain read-only open is tried first, the immutable URI second. Either kind of failure
    // clears any partial rows before the next try.
    for (const auto &[name, flags] : {std::pair{plain, SQLite::OPEN_READONLY},
                                      std::pair{immutable, SQLite::OPEN_READONLY | SQLite::OPEN_URI}}) {
        try {
            SQLite::Database db(name, flags);
            loadRows(db);
            return;
        } catch (const SQLite::Exception &) {
            values_.clear();
        } catch (const Damaged &) {
            values_.clear();
        }
    }
    log(kComponent, QStringLiteral("ERROR: cannot read the preferences store \"%1\"; preferences start empty")
                        .arg(path_));
}

void PreferencesStore::loadRows(SQLite::Database &db)
{
    // Counts rows whose kind code or stored type does not match, so one warning covers them all.
    int skipped = 0;
    try {
        SQLite::Statement query(db, "SELECT key, kind, value FROM preferences");
        while (query.executeStep()) {
            const SQLite::Column keyColumn = query.getColumn(0);
            const SQLite::Column valueColumn = query.getColumn(2);
            const int kind = query.getColumn(1).getInt();
            // Reads the key as bytes of a given length rather than a NUL-terminated string, so the
            // whole UTF-8 text is kept.
            const QString key =
                QString::fromUtf8(static_cast<const char *>(keyColumn.getBlob()), keyColumn.getBytes());
            // Both the kind code and the stored type must agree: a row with kind 1 and a TEXT
            // value is skipped.
            if (kind == kText && valueColumn.isText()) {
                values_.insert(key, QString::fromUtf8(static_cast<const char *>(valueColumn.getBlob()),
                                                      valueColumn.getBytes()));
            } else if (kind == kBoolean && valueColumn.isInteger()) {
                // Any nonzero integer reads as true.
                values_.insert(key, valueColumn.getInt64() != 0);
            } else {
                ++skipped;
            }
        }
    } catch (const SQLite::Exception &e) {
        // A table of another shape is as unusable as a damaged page.
        if ((e.getErrorCode() & 0xff) == SQLITE_ERROR) {
            throw Damaged{QString::fromUtf8(e.what())};
        }
        throw;
    }
    if (skipped > 0) {
        log(kComponent, QStringLiteral("WARNING: %1 entries of an unknown kind in \"%2\" were ignored")
                            .arg(skipped)
                            .arg(path_));
    }
}

std::optional<QString> PreferencesStore::getString(const QString &key) const
{
    const auto it = values_.constFind(key);
    // A key that holds the other kind gives nothing, just like a missing key.
    if (it == values_.cend() || !std::holds_alternative<QString>(*it)) {
        return std::nullopt;
    }
    return std::get<QString>(*it);
}

std::optional<bool> PreferencesStore::getBool(const QString &key) const
{
    const auto it = values_.constFind(key);
    if (it == values_.cend() || !std::holds_alternative<bool>(*it)) {
        return std::nullopt;
    }
    return std::get<bool>(*it);
}

std::optional<PreferencesStore::Kind> PreferencesStore::kindOf(const QString &key) const
{
    const auto it = values_.constFind(key);
    if (it == values_.cend()) {
        return std::nullopt;
    }
    // Value has only two alternatives, so anything not text is a boolean.
    return std::holds_alternative<QString>(*it) ? Kind::text : Kind::boolean;
}

bool PreferencesStore::containsKey(const QString &key) const
{
    return values_.contains(key);
}

QStringList PreferencesStore::keys() const
{
    // The order of the keys follows QHash and is unspecified.
    return values_.keys();
}

void PreferencesStore::setString(const QString &key, const QString &value)
{
    change(key, Value(value));
}

void PreferencesStore::setBool(const QString &key, bool value)
{
    change(key, Value(value));
}

void PreferencesStore::remove(const QString &key)
{
    change(key, std::nullopt);
}

void PreferencesStore::clear()
{
    values_.clear();
    // Earlier pending changes are dropped because the batch's DELETE removes them anyway. Changes
    // made after clear() are added to pending_ again and land after the DELETE.
    pending_.clear();
    clearPending_ = true;
    scheduleFlush();
    Q_EMIT cleared();
}

void PreferencesStore::change(const QString &key, std::optional<Value> value)
{
    if (value) {
        values_.insert(key, *value);
    } else {
        values_.remove(key);
    }
    // Only the last change per key is kept: setString("a", "x") then remove("a") in one turn
    // leaves a single removal of "a".
    pending_.insert(key, std::move(value));
    scheduleFlush();
}

void PreferencesStore::scheduleFlush()
{
    // One queued call per event-loop turn collects every change made in that turn into one batch.
    if (flushScheduled_ || db_ == nullptr) {
        return;
    }
    flushScheduled_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Reset before writing, so a change made while this batch runs queues another turn.
            flushScheduled_ = false;
            writeInBackground();
        },
        Qt::QueuedConnection);
}

namespace {

// One transaction with every change of a batch; false (and the reason) when
// it could not be committed. Runs on whichever thread holds the connection.
bool writeBatch(SQLite::Database &db, const PreferencesStore::PreferenceBatch &batch, QString *error)
{
    try {
        // IMMEDIATE takes the write lock at the start. If anything throws before commit,
        // SQLiteCpp's Transaction rolls back on destruction, so a batch lands whole or not at all.
        SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
        if (batch.clear) {
            // The DELETE comes first, so changes made after clear() in the same batch survive it.
            db.exec("DELETE FROM preferences");
        }
        SQLite::Statement upsert(
            db, "INSERT INTO preferences (key, kind, value) VALUES (?, ?, ?) "
                "ON CONFLICT (key) DO UPDATE SET kind = excluded.kind, value = excluded.value");
        SQLite::Statement erase(db, "DELETE FROM preferences WHERE key = ?");
        for (auto it = batch.changes.cbegin(); it != batch.changes.cend(); ++it) {
            // bindNoCopy does not copy, so this string must live until exec() has run.
            const std::string key = it.key().toStdString();
            if (!it.value()) {
                erase.bindNoCopy(1, key);
                erase.exec();
                // Reset so the prepared statement can be bound again for the next key.
                erase.reset();
                continue;
            }
            upsert.bindNoCopy(1, key);
            if (const auto *text = std::get_if<QString>(&*it.value())) {
                const std::string utf8 = text->toStdString();
                upsert.bind(2, kText);
                upsert.bindNoCopy(3, utf8);
                upsert.exec();
            } else {
                upsert.bind(2, kBoolean);
                // Booleans are stored as integer 0 or 1, the form loadRows accepts for kind 1.
                upsert.bind(3, std::get<bool>(*it.value()) ? 1 : 0);
                upsert.exec();
            }
            upsert.reset();
        }
        transaction.commit();
        // VACUUM cannot run inside a transaction, so compaction follows the commit.
        if (batch.compact) {
            // Rebuilt without free pages, then the log emptied: nothing that
            // was removed stays readable in either file.
            db.exec("VACUUM");
            SQLite::Statement checkpoint(db, "PRAGMA wal_checkpoint(TRUNCATE)");
            // The first column of the checkpoint row is nonzero when the checkpoint was blocked
            // and the log could not be fully emptied.
            if (!checkpoint.executeStep() || checkpoint.getColumn(0).getInt() != 0) {
                *error = QStringLiteral("the write-ahead log could not be emptied");
                return false;
            }
        }
    } catch (const SQLite::Exception &e) {
        *error = QString::fromUtf8(e.what());
        return false;
    }
    return true;
}

} // namespace

void PreferencesStore::restorePending(PreferenceBatch batch, const QString &error)
{
    log(kComponent,
        QStringLiteral("ERROR: could not save %1 preference changes to \"%2\": %3; they are kept "
                       "in memory and tried again with the next change")
            .arg(batch.changes.size() + (batch.clear ? 1 : 0))
            .arg(path_, error));
    // Changes made since the batch left are newer and win.
    if (!clearPending_) {
        // A failed change comes back only for keys with no newer pending change. If clear() ran in
        // the meantime, the old changes are dropped, since the clear would remove them anyway.
        for (auto it = batch.changes.begin(); it != batch.changes.end(); ++it) {
            if (!pending_.contains(it.key())) {
                pending_.insert(it.key(), std::move(it.value()));
            }
        }
    }
    // OR-ing the flags back means a failed clear or compaction is retried with the next batch.
    clearPending_ = clearPending_ || batch.clear;
    compactPending_ = compactPending_ || batch.compact;
}

void PreferencesStore::writeInBackground()
{
    if (db_ == nullptr || !(clearPending_ || compactPending_ || !pending_.isEmpty())) {
        return;
    }
    if (writerBusy_) {
        // The running batch starts the next one when it ends.
        writeAgain_ = true;
        return;
    }
    writerBusy_ = true;
    // pending_ is emptied into the batch. The batch is shared through shared_ptr, so the worker's
    // copy stays valid until settleWriter reads it back.
    inFlight_ = std::make_shared<PreferenceBatch>(
        PreferenceBatch{std::exchange(pending_, {}), clearPending_, std::exchange(compactPending_, false)});
    clearPending_ = false;
    inFlightError_ = std::make_shared<QString>();
    // The worker uses the connection itself; db_ lives until the destructor, whose flush() waits
    // for the worker first.
    SQLite::Database *db = db_.get();
    writer_ = QtConcurrent::run(
        [db, batch = inFlight_, error = inFlightError_] { return writeBatch(*db, *batch, error.get()); });
    // The watcher is parented to the store and deletes itself once the batch has finished.
    auto *watcher = new QFutureWatcher<bool>(this);
    QObject::connect(watcher, &QFutureWatcher<bool>::finished, this, [this, watcher] {
        watcher->deleteLater();
        finishBackgroundWrite();
    });
    watcher->setFuture(writer_);
}

bool PreferencesStore::settleWriter()
{
    writerBusy_ = false;
    // Does not block: it runs only after the future finished, or after flush() waited for it.
    const bool written = writer_.result();
    if (!written) {
        restorePending(std::move(*inFlight_), *inFlightError_);
    }
    inFlight_.reset();
    inFlightError_.reset();
    return written;
}

void PreferencesStore::finishBackgroundWrite()
{
    // flush() may have settled the batch before the queued finished signal arrives; settling twice
    // would restore the changes twice.
    if (!writerBusy_) {
        return; // flush() already waited for it
    }
    const bool written = settleWriter();
    const bool again = std::exchange(writeAgain_, false);
    if (again) {
        // The next batch starts before writeFinished is emitted, so persist() sees writerBusy_
        // still true and keeps waiting.
        writeInBackground();
    }
    Q_EMIT writeFinished(written);
}

QCoro::Task<bool> PreferencesStore::persist()
{
    // Starts a batch now instead of waiting for the queued turn. The result is false when a failed
    // batch put its changes back, or when memory-only changes can never be written.
    writeInBackground();
    while (writerBusy_) {
        co_await qCoro(this, &PreferencesStore::writeFinished);
    }
    co_return !hasPendingChanges();
}

QCoro::Task<bool> PreferencesStore::compact()
{
    if (db_ == nullptr) {
        co_return false;
    }
    // The flag rides the next batch; writeInBackground runs even with no changes pending because
    // compactPending_ is set.
    compactPending_ = true;
    auto persisting = persist();
    co_return co_await persisting;
}

bool PreferencesStore::flush()
{
    // A batch on its way to disk lands first, so changes keep their order.
    if (writerBusy_) {
        writer_.waitForFinished();
        settleWriter();
        // A batch queued by the running one is not needed, since the rest is written below.
        writeAgain_ = false;
    }
    if (!hasPendingChanges()) {
        return true;
    }
    if (db_ == nullptr) {
        return false;
    }
    // No worker holds the connection now, so this batch is written directly on the calling thread.
    PreferenceBatch batch{std::exchange(pending_, {}), clearPending_, std::exchange(compactPending_, false)};
    clearPending_ = false;
    QString error;
    if (!writeBatch(*db_, batch, &error)) {
        restorePending(std::move(batch), error);
        return false;
    }
    return true;
}

PreferencesStore &PreferencesStore::instance()
{
    // Created once, on the first call. Parenting it to the application lets Qt delete it when the
    // application is destroyed. aboutToQuit writes pending changes before the event loop ends.
    static PreferencesStore *store = [] {
        auto *created = new PreferencesStore(Profile::app());
        if (auto *app = QCoreApplication::instance()) {
            created->setParent(app);
            QObject::connect(app, &QCoreApplication::aboutToQuit, created, [created] { created->flush(); });
        }
        return created;
    }();
    return *store;
}

} // namespace corvane
