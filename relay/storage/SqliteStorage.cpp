#include "storage/SqliteStorage.h"

#include "storage/WalGatheringVfs.h"

#include <sqlite3.h>

namespace corvane::relay {

namespace {

constexpr const char *kSchema = R"sql(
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
CREATE TABLE IF NOT EXISTS frames (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    recipient TEXT NOT NULL,
    kind INTEGER NOT NULL,
    message_id TEXT NOT NULL,
    frame TEXT NOT NULL,
    created_ms INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS frames_by_recipient ON frames(recipient, seq);
CREATE INDEX IF NOT EXISTS frames_by_age ON frames(created_ms);
CREATE INDEX IF NOT EXISTS frames_by_message ON frames(recipient, message_id) WHERE kind = 0;
CREATE TABLE IF NOT EXISTS deliveries (
    sender TEXT NOT NULL,
    message_id TEXT NOT NULL,
    recipient TEXT NOT NULL,
    created_ms INTEGER NOT NULL,
    PRIMARY KEY (sender, message_id, recipient));
CREATE INDEX IF NOT EXISTS deliveries_by_age ON deliveries(created_ms);
CREATE TABLE IF NOT EXISTS groups (
    group_id TEXT PRIMARY KEY,
    creator_user_id TEXT NOT NULL,
    admin_mask TEXT NOT NULL,
    created_ms INTEGER NOT NULL);
)sql";

} // namespace

// Resets a cached statement when a call is done with it, also when it throws.
class SqliteStorage::Use {
public:
    explicit Use(SQLite::Statement &s) : s_(s) {}
    ~Use()
    {
        // reset() would throw the error of the step that failed (a constraint,
        // a full disk) once more, out of a destructor: the process would abort.
        s_.tryReset();
        s_.clearBindings();
    }
    Use(const Use &) = delete;
    Use &operator=(const Use &) = delete;
    SQLite::Statement *operator->() { return &s_; }
    SQLite::Statement &operator*() { return s_; }

private:
    SQLite::Statement &s_;
};

// Only the storage thread uses the connection, so SQLite's own locking is off.
SqliteStorage::SqliteStorage(const std::filesystem::path &file, bool fullSync)
    : db_(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX, 0,
          fullSync ? walGatheringVfs() : "")
{
    db_.exec("PRAGMA journal_mode=WAL");
    db_.exec(fullSync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
    db_.exec("PRAGMA busy_timeout=5000");
    // Pages of the frames under way stay in memory instead of being read back
    // from the WAL (the default cache is 2 MiB).
    db_.exec("PRAGMA cache_size=-32768");
    // Checkpoint every 32 MiB of WAL rather than every 4 MiB: frames are
    // stored and dropped again within seconds, so the pages they churn are
    // copied into the database file once per checkpoint instead of many times.
    db_.exec("PRAGMA wal_autocheckpoint=8192");
    // Each job of a batch runs inside a savepoint, whose undo copies of the
    // pages it changes would otherwise spill into a temporary file once a
    // job changes more than a few pages, and stay there for the rest of the
    // batch: thousands of extra writes per second for undo data that is
    // never needed once the job is released.
    db_.exec("PRAGMA temp_store=MEMORY");
    db_.exec(kSchema);
}

SQLite::Statement &SqliteStorage::statement(const char *sql)
{
    auto it = statements_.find(sql);
    if (it == statements_.end()) {
        it = statements_.emplace(sql, std::make_unique<SQLite::Statement>(db_, sql)).first;
    }
    return *it->second;
}

// The statements that open and close batches and units run thousands of
// times a second: prepared once like the rest rather than parsed on each exec.
void SqliteStorage::run(const char *sql)
{
    Use q(statement(sql));
    q->exec();
}

void SqliteStorage::beginBatch()
{
    run("BEGIN IMMEDIATE");
}

void SqliteStorage::commitBatch()
{
    run("COMMIT");
}

void SqliteStorage::abortBatch()
{
    frameCounts_.clear();
    if (sqlite3_get_autocommit(db_.getHandle()) == 0) {
        run("ROLLBACK");
    }
}

void SqliteStorage::beginUnit()
{
    run("SAVEPOINT unit");
}

void SqliteStorage::endUnit()
{
    run("RELEASE unit");
}

void SqliteStorage::abortUnit()
{
    frameCounts_.clear(); // what the unit changed is undone; count again when asked
    run("ROLLBACK TO unit");
    run("RELEASE unit");
}

std::optional<UserRecord> SqliteStorage::findUser(const std::string &userId)
{
    Use q(statement("SELECT x25519_public_key, ed25519_public_key, created_ms FROM users WHERE user_id = ?"));
    q->bind(1, userId);
    if (!q->executeStep()) {
        return std::nullopt;
    }
    UserRecord user;
    user.userId = userId;
    user.x25519PublicKey = q->getColumn(0).getString();
    if (!q->getColumn(1).isNull()) {
        user.ed25519PublicKey = q->getColumn(1).getString();
    }
    user.createdMs = q->getColumn(2).getInt64();
    return user;
}

void SqliteStorage::insertUser(const UserRecord &user)
{
    Use q(statement("INSERT INTO users (user_id, x25519_public_key, ed25519_public_key, created_ms) "
                    "VALUES (?, ?, ?, ?)"));
    q->bind(1, user.userId);
    q->bind(2, user.x25519PublicKey);
    if (user.ed25519PublicKey) {
        q->bind(3, *user.ed25519PublicKey);
    } else {
        q->bind(3);
    }
    q->bind(4, user.createdMs);
    q->exec();
}

void SqliteStorage::setEd25519Key(const std::string &userId, const std::string &ed25519PublicKey)
{
    Use q(statement("UPDATE users SET ed25519_public_key = ? WHERE user_id = ?"));
    q->bind(1, ed25519PublicKey);
    q->bind(2, userId);
    q->exec();
}

void SqliteStorage::replacePreKeyBundle(const std::string &userId, const PreKeyBundle &bundle)
{
    {
        Use q(statement("INSERT OR REPLACE INTO prekey_bundles "
                        "(user_id, identity_key, signed_pre_key, signed_pre_key_sig) VALUES (?, ?, ?, ?)"));
        q->bind(1, userId);
        q->bind(2, bundle.identityKey);
        q->bind(3, bundle.signedPreKey);
        q->bind(4, bundle.signedPreKeySig);
        q->exec();
    }
    {
        Use q(statement("DELETE FROM one_time_pre_keys WHERE user_id = ?"));
        q->bind(1, userId);
        q->exec();
    }
    for (const auto &key : bundle.oneTimePreKeys) {
        Use q(statement("INSERT INTO one_time_pre_keys (user_id, public_key) VALUES (?, ?)"));
        q->bind(1, userId);
        q->bind(2, key);
        q->exec();
    }
}

std::optional<PreKeyBundle> SqliteStorage::takePreKeyBundle(const std::string &userId)
{
    PreKeyBundle bundle;
    {
        Use q(statement("SELECT identity_key, signed_pre_key, signed_pre_key_sig FROM prekey_bundles "
                        "WHERE user_id = ?"));
        q->bind(1, userId);
        if (!q->executeStep()) {
            return std::nullopt;
        }
        bundle.identityKey = q->getColumn(0).getString();
        bundle.signedPreKey = q->getColumn(1).getString();
        bundle.signedPreKeySig = q->getColumn(2).getString();
    }
    std::optional<std::int64_t> oldest;
    {
        Use q(statement("SELECT id, public_key FROM one_time_pre_keys WHERE user_id = ? ORDER BY id LIMIT 1"));
        q->bind(1, userId);
        if (q->executeStep()) {
            oldest = q->getColumn(0).getInt64();
            bundle.oneTimePreKeys.push_back(q->getColumn(1).getString());
        }
    }
    if (oldest) {
        Use q(statement("DELETE FROM one_time_pre_keys WHERE id = ?"));
        q->bind(1, *oldest);
        q->exec();
    }
    return bundle;
}

std::int64_t SqliteStorage::storeFrame(const StoredFrame &frame)
{
    Use q(statement("INSERT INTO frames (recipient, kind, message_id, frame, created_ms) VALUES (?, ?, ?, ?, ?)"));
    q->bind(1, frame.recipient);
    q->bind(2, static_cast<int>(frame.kind));
    q->bind(3, frame.messageId);
    q->bind(4, frame.frame);
    q->bind(5, frame.createdMs);
    q->exec();
    adjustFrameCount(frame.recipient, 1);
    return db_.getLastInsertRowid();
}

// Counted once per recipient, then kept up to date by every change, so the
// limit check on each post does not walk a long backlog.
std::int64_t SqliteStorage::countFrames(const std::string &recipient)
{
    if (auto it = frameCounts_.find(recipient); it != frameCounts_.end()) {
        return it->second;
    }
    Use q(statement("SELECT COUNT(*) FROM frames WHERE recipient = ?"));
    q->bind(1, recipient);
    q->executeStep();
    std::int64_t count = q->getColumn(0).getInt64();
    frameCounts_.emplace(recipient, count);
    return count;
}

void SqliteStorage::adjustFrameCount(const std::string &recipient, std::int64_t delta)
{
    if (auto it = frameCounts_.find(recipient); it != frameCounts_.end()) {
        it->second += delta;
    }
}

std::vector<StoredFrame> SqliteStorage::framesFor(const std::string &recipient, std::int64_t afterSeq,
                                                  std::size_t limit)
{
    Use q(statement("SELECT seq, kind, message_id, frame, created_ms FROM frames "
                    "WHERE recipient = ? AND seq > ? ORDER BY seq LIMIT ?"));
    q->bind(1, recipient);
    q->bind(2, afterSeq);
    q->bind(3, static_cast<std::int64_t>(limit));
    std::vector<StoredFrame> frames;
    while (q->executeStep()) {
        StoredFrame f;
        f.seq = q->getColumn(0).getInt64();
        f.recipient = recipient;
        f.kind = static_cast<StoredFrameKind>(q->getColumn(1).getInt());
        f.messageId = q->getColumn(2).getString();
        f.frame = q->getColumn(3).getString();
        f.createdMs = q->getColumn(4).getInt64();
        frames.push_back(std::move(f));
    }
    return frames;
}

void SqliteStorage::removeMessageFrames(const std::string &recipient, const std::string &messageId)
{
    Use q(statement("DELETE FROM frames WHERE recipient = ? AND kind = 0 AND message_id = ?"));
    q->bind(1, recipient);
    q->bind(2, messageId);
    adjustFrameCount(recipient, -q->exec());
}

void SqliteStorage::removeFrame(std::int64_t seq)
{
    Use q(statement("DELETE FROM frames WHERE seq = ? RETURNING recipient"));
    q->bind(1, seq);
    if (q->executeStep()) {
        adjustFrameCount(q->getColumn(0).getString(), -1);
    }
}

void SqliteStorage::recordDelivery(const std::string &sender, const std::string &recipient,
                                   const std::string &messageId, std::int64_t createdMs)
{
    Use q(statement("INSERT INTO deliveries (sender, message_id, recipient, created_ms) VALUES (?, ?, ?, ?) "
                    "ON CONFLICT DO UPDATE SET created_ms = excluded.created_ms"));
    q->bind(1, sender);
    q->bind(2, messageId);
    q->bind(3, recipient);
    q->bind(4, createdMs);
    q->exec();
}

std::vector<std::string> SqliteStorage::recipientsOf(const std::string &sender, const std::string &messageId)
{
    Use q(statement("SELECT recipient FROM deliveries WHERE sender = ? AND message_id = ? ORDER BY recipient"));
    q->bind(1, sender);
    q->bind(2, messageId);
    std::vector<std::string> out;
    while (q->executeStep()) {
        out.push_back(q->getColumn(0).getString());
    }
    return out;
}

bool SqliteStorage::createGroup(const std::string &groupId, const std::string &creatorUserId,
                                const std::string &adminMask, std::int64_t createdMs)
{
    Use q(statement("INSERT OR IGNORE INTO groups (group_id, creator_user_id, admin_mask, created_ms) "
                    "VALUES (?, ?, ?, ?)"));
    q->bind(1, groupId);
    q->bind(2, creatorUserId);
    q->bind(3, adminMask);
    q->bind(4, createdMs);
    return q->exec() == 1;
}

void SqliteStorage::expireBefore(std::int64_t cutoffMs)
{
    frameCounts_.clear();
    {
        Use q(statement("DELETE FROM frames WHERE created_ms < ?"));
        q->bind(1, cutoffMs);
        q->exec();
    }
    {
        Use q(statement("DELETE FROM deliveries WHERE created_ms < ?"));
        q->bind(1, cutoffMs);
        q->exec();
    }
}

} // namespace corvane::relay
