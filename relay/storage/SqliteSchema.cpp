#include "storage/SqliteSchema.h"

#include "storage/FramePacking.h"

#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <string_view>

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
    // `frame` holds the packed form (a BLOB) or, where packing does not pay,
    // the text itself. `sender`: for a message frame, the user id its
    // "sender_pk" begins with. A queued message frame is its own delivery
    // record (see deliveriesTable).
    return "CREATE TABLE " + name +
           " (seq INTEGER PRIMARY KEY, recipient TEXT NOT NULL, kind INTEGER NOT NULL, "
           "message_id TEXT NOT NULL, frame BLOB NOT NULL, created_ms INTEGER NOT NULL, sender TEXT)";
}

// Delivery records of messages no longer queued (and of those recorded
// without a frame), with the receipts their recipient has acknowledged
// (receiptBit). Keys follow no order, so each row written costs a page of its
// own: a message's row is written once, when its frame is acknowledged,
// together with that acknowledgement.
std::string deliveriesTable(const std::string &name)
{
    return "CREATE TABLE " + name +
           " (sender TEXT NOT NULL, message_id TEXT NOT NULL, recipient TEXT NOT NULL, "
           "created_ms INTEGER NOT NULL, receipts INTEGER NOT NULL DEFAULT 0, "
           "PRIMARY KEY (sender, message_id, recipient)) WITHOUT ROWID";
}

// Acknowledgements of receipt types without a bit, or by users with no
// delivery record.
std::string acknowledgementsTable(const std::string &name)
{
    return "CREATE TABLE " + name +
           " (sender TEXT NOT NULL, message_id TEXT NOT NULL, acker TEXT NOT NULL, "
           "receipt_type TEXT NOT NULL, created_ms INTEGER NOT NULL, "
           "PRIMARY KEY (sender, message_id, acker, receipt_type)) WITHOUT ROWID";
}

constexpr const char *kQueueIndexes = R"sql(
CREATE INDEX IF NOT EXISTS frames_by_recipient ON frames(recipient, seq);
CREATE INDEX IF NOT EXISTS frames_by_sender ON frames(sender, message_id, recipient) WHERE kind = 0;
CREATE INDEX IF NOT EXISTS deliveries_by_age ON deliveries(created_ms);
CREATE INDEX IF NOT EXISTS acknowledgements_by_age ON acknowledgements(created_ms);
)sql";

bool hasTable(SQLite::Database &db, const char *name)
{
    SQLite::Statement q(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    q.bind(1, name);
    return q.executeStep();
}

// Copies a table into the new layout under its old name, each row's values
// given by `values` (its columns by default). Dropping the old table drops
// its indexes with it.
void rebuild(SQLite::Database &db, const char *name, const std::string &createNew, const char *columns,
             const char *values = nullptr)
{
    const std::string fresh = std::string(name) + "_next";
    db.exec(createNew);
    db.exec("INSERT INTO " + fresh + " (" + columns + ") SELECT " + (values ? values : columns) + " FROM " + name);
    db.exec(std::string("DROP TABLE ") + name);
    db.exec("ALTER TABLE " + fresh + " RENAME TO " + name);
}

std::string_view argumentBytes(sqlite3_value *value)
{
    const auto *data = static_cast<const char *>(sqlite3_value_blob(value));
    return {data ? data : "", static_cast<std::size_t>(sqlite3_value_bytes(value))};
}

// corvane_pack_frame(text): the packed form of a frame's text, or the text
// when packing does not pay.
void packFrameFunction(sqlite3_context *context, int, sqlite3_value **args)
{
    if (sqlite3_value_type(args[0]) != SQLITE_TEXT) {
        sqlite3_result_value(context, args[0]);
        return;
    }
    const std::string_view text = argumentBytes(args[0]);
    if (auto packed = packFrame(text)) {
        sqlite3_result_blob64(context, packed->data(), packed->size(), SQLITE_TRANSIENT);
    } else {
        sqlite3_result_value(context, args[0]);
    }
}

// corvane_frame_text(frame): the text of a stored frame, packed or not.
void frameTextFunction(sqlite3_context *context, int, sqlite3_value **args)
{
    if (sqlite3_value_type(args[0]) != SQLITE_BLOB) {
        sqlite3_result_value(context, args[0]);
        return;
    }
    try {
        const std::string text = unpackFrame(argumentBytes(args[0]));
        sqlite3_result_text64(context, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } catch (const std::exception &error) {
        sqlite3_result_error(context, error.what(), -1);
    }
}

// corvane_frame_length(frame): the bytes of a stored frame's text.
void frameLengthFunction(sqlite3_context *context, int, sqlite3_value **args)
{
    if (sqlite3_value_type(args[0]) != SQLITE_BLOB) {
        sqlite3_result_int64(context, sqlite3_value_bytes(args[0]));
        return;
    }
    try {
        sqlite3_result_int64(context, static_cast<sqlite3_int64>(unpackedFrameLength(argumentBytes(args[0]))));
    } catch (const std::exception &error) {
        sqlite3_result_error(context, error.what(), -1);
    }
}

} // namespace

void registerFrameFunctions(SQLite::Database &db)
{
    struct Function {
        const char *name;
        void (*call)(sqlite3_context *, int, sqlite3_value **);
    };
    for (const Function &f : {Function{"corvane_pack_frame", packFrameFunction},
                              Function{"corvane_frame_text", frameTextFunction},
                              Function{"corvane_frame_length", frameLengthFunction}}) {
        const int rc = sqlite3_create_function_v2(db.getHandle(), f.name, 1,
                                                  SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                                  f.call, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            throw std::runtime_error(std::string("could not register ") + f.name);
        }
    }
}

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
        // Every older layout keeps frames as text: packed on the way over.
        rebuild(db, "frames", framesTable("frames_next"),
                "seq, recipient, kind, message_id, frame, created_ms, sender",
                "seq, recipient, kind, message_id, corvane_pack_frame(frame), created_ms, "
                "CASE WHEN kind = 0 AND json_valid(frame) THEN substr(json_extract(frame, '$.sender_pk'), 1, 8) END");
        rebuild(db, "deliveries", deliveriesTable("deliveries_next"), "sender, message_id, recipient, created_ms");
        if (version < 1) {
            rebuild(db, "acknowledgements", acknowledgementsTable("acknowledgements_next"),
                    "sender, message_id, acker, receipt_type, created_ms");
        }
        // Acknowledgements by a message's recipient become bits of its record.
        for (const char *type : {"delivered", "read"}) {
            SQLite::Statement fold(db, "UPDATE deliveries SET receipts = receipts | ? WHERE EXISTS ("
                                       "SELECT 1 FROM acknowledgements a WHERE a.sender = deliveries.sender "
                                       "AND a.message_id = deliveries.message_id "
                                       "AND a.acker = deliveries.recipient AND a.receipt_type = ?)");
            fold.bind(1, receiptBit(type));
            fold.bind(2, type);
            fold.exec();
        }
        db.exec("DELETE FROM acknowledgements WHERE receipt_type IN ('delivered', 'read') AND EXISTS ("
                "SELECT 1 FROM deliveries d WHERE d.sender = acknowledgements.sender "
                "AND d.message_id = acknowledgements.message_id AND d.recipient = acknowledgements.acker)");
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
