#include "storage/SqliteSchema.h"

#include <SQLiteCpp/Transaction.h>

#include <stdexcept>
#include <string>

namespace corvane::relay {

namespace {

constexpr const char *kAccountTables = R"sql(
CREATE TABLE IF NOT EXISTS users (
    user_id TEXT PRIMARY KEY,
    x25519_public_key TEXT NOT NULL,
    ed25519_public_key TEXT,
    created_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS prekey_bundles (
    user_id TEXT PRIMARY KEY,
    identity_key TEXT NOT NULL,
    signed_pre_key TEXT NOT NULL,
    signed_pre_key_sig TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS one_time_pre_keys (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    public_key TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS one_time_pre_keys_by_user ON one_time_pre_keys(user_id, id);
CREATE TABLE IF NOT EXISTS groups (
    group_id TEXT PRIMARY KEY,
    creator_user_id TEXT NOT NULL,
    admin_mask TEXT NOT NULL,
    created_ms INTEGER NOT NULL);
)sql";

// The queue's tables, each under a given name so that a migration can fill a
// new one beside the old before taking its place.
std::string framesTable(const std::string &name)
{
    return "CREATE TABLE " + name +
           " (seq INTEGER PRIMARY KEY, recipient TEXT NOT NULL, kind INTEGER NOT NULL, "
           "message_id TEXT NOT NULL, frame TEXT NOT NULL, created_ms INTEGER NOT NULL)";
}

std::string deliveriesTable(const std::string &name)
{
    return "CREATE TABLE " + name +
           " (sender TEXT NOT NULL, message_id TEXT NOT NULL, recipient TEXT NOT NULL, "
           "created_ms INTEGER NOT NULL, PRIMARY KEY (sender, message_id, recipient)) "
           "WITHOUT ROWID";
}

std::string acknowledgementsTable(const std::string &name)
{
    return "CREATE TABLE " + name +
           " (sender TEXT NOT NULL, message_id TEXT NOT NULL, acker TEXT NOT NULL, "
           "receipt_type TEXT NOT NULL, created_ms INTEGER NOT NULL, "
           "PRIMARY KEY (sender, message_id, acker, receipt_type)) WITHOUT ROWID";
}

constexpr const char *kQueueIndexes = R"sql(
CREATE INDEX IF NOT EXISTS frames_by_recipient ON frames(recipient, seq);
CREATE INDEX IF NOT EXISTS frames_by_message ON frames(recipient, message_id) WHERE kind = 0;
CREATE INDEX IF NOT EXISTS deliveries_by_age ON deliveries(created_ms);
CREATE INDEX IF NOT EXISTS acknowledgements_by_age ON acknowledgements(created_ms);
)sql";

bool hasTable(SQLite::Database &db, const char *name)
{
    SQLite::Statement q(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    q.bind(1, name);
    return q.executeStep();
}

// Copies a table into the new layout under its old name. Dropping the old
// table drops its indexes with it.
void rebuild(SQLite::Database &db, const char *name, const std::string &createNew, const char *columns)
{
    const std::string fresh = std::string(name) + "_next";
    db.exec(createNew);
    db.exec("INSERT INTO " + fresh + " (" + columns + ") SELECT " + columns + " FROM " + name);
    db.exec(std::string("DROP TABLE ") + name);
    db.exec("ALTER TABLE " + fresh + " RENAME TO " + name);
}

} // namespace

void prepareSqliteSchema(SQLite::Database &db)
{
    const int version = db.execAndGet("PRAGMA user_version").getInt();
    if (version > kSqliteSchemaVersion) {
        throw std::runtime_error("the database file has layout " + std::to_string(version) +
                                 ", newer than this relay's " + std::to_string(kSqliteSchemaVersion));
    }
    if (version == kSqliteSchemaVersion) {
        return;
    }
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    db.exec(kAccountTables);
    if (hasTable(db, "frames")) {
        rebuild(db, "frames", framesTable("frames_next"),
                "seq, recipient, kind, message_id, frame, created_ms");
        rebuild(db, "deliveries", deliveriesTable("deliveries_next"),
                "sender, message_id, recipient, created_ms");
        rebuild(db, "acknowledgements", acknowledgementsTable("acknowledgements_next"),
                "sender, message_id, acker, receipt_type, created_ms");
    } else {
        db.exec(framesTable("frames"));
        db.exec(deliveriesTable("deliveries"));
        db.exec(acknowledgementsTable("acknowledgements"));
    }
    db.exec(kQueueIndexes);
    db.exec("PRAGMA user_version = " + std::to_string(kSqliteSchemaVersion));
    transaction.commit();
}

std::int64_t lastFrameSeq(SQLite::Database &db)
{
    return db.execAndGet("SELECT COALESCE(MAX(seq), 0) FROM frames").getInt64();
}

} // namespace corvane::relay
