#include "storage/SqliteStorage.h"

#include "storage/FramePacking.h"
#include "storage/SqliteSchema.h"
#include "storage/WalGatheringVfs.h"

#include <sqlite3.h>

namespace corvane::relay {

// Resets a cached statement when a call is done with it, also when it throws.
class SqliteStorage::Use {
public:
    explicit Use(SQLite::Statement &s) : s_(s) {}
    // reset() reports the error of the last step again; a destructor must
    // not throw it (the call that failed has thrown it already).
    ~Use()
    {
        s_.tryReset();
        try {
            s_.clearBindings();
        } catch (const std::exception &) {
            // Bindings are replaced before the next use anyway.
        }
    }
    Use(const Use &) = delete;
    Use &operator=(const Use &) = delete;
    SQLite::Statement *operator->() { return &s_; }
    SQLite::Statement &operator*() { return s_; }

private:
    SQLite::Statement &s_;
};

// Only the storage thread uses the connection, so SQLite's own locking is off.
SqliteStorage::SqliteStorage(const std::filesystem::path &file, bool fullSync, std::int64_t walLimitBytes)
    : db_(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX, 0,
          fullSync ? walGatheringVfs() : ""),
      walLimitBytes_(walLimitBytes)
{
    // Pages freed by delivered frames can be handed back to the file system
    // (maintain), and pages are small (kPageSize). A file made otherwise is
    // rebuilt once; a log cannot change the page size, so it goes first.
    if (db_.execAndGet("PRAGMA auto_vacuum").getInt() != 2 ||
        db_.execAndGet("PRAGMA page_size").getInt64() != kPageSize) {
        const bool hasTables = db_.execAndGet("SELECT COUNT(*) FROM sqlite_master").getInt() > 0;
        if (hasTables) {
            db_.exec("PRAGMA journal_mode=DELETE");
        }
        // The page size first: set after auto_vacuum it is not taken.
        db_.exec("PRAGMA page_size=" + std::to_string(kPageSize));
        db_.exec("PRAGMA auto_vacuum=INCREMENTAL");
        if (hasTables) {
            db_.exec("VACUUM");
        }
    }
    db_.exec("PRAGMA journal_mode=WAL");
    db_.exec(fullSync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
    db_.exec("PRAGMA busy_timeout=5000");
    // Pages of the frames under way stay in memory instead of being read back
    // from the WAL (the default cache is 2 MiB).
    db_.exec("PRAGMA cache_size=-32768");
    // The log is checkpointed by maintain(), past the limit or when idle, and
    // then cut back to nothing, so it does not keep the size of its busiest
    // moment. (This hook takes the place of SQLite's own checkpoints.) A
    // limit of tens of MiB copies the pages that frames churn (stored and
    // dropped again within seconds) into the database file once per
    // checkpoint rather than many times.
    pageSize_ = db_.execAndGet("PRAGMA page_size").getInt64();
    sqlite3_wal_hook(db_.getHandle(), &SqliteStorage::walCommitted, this);
    // Each job of a batch runs inside a savepoint, whose undo copies of the
    // pages it changes would otherwise spill into a temporary file once a
    // job changes more than a few pages, and stay there for the rest of the
    // batch: thousands of extra writes per second for undo data that is
    // never needed once the job is released.
    db_.exec("PRAGMA temp_store=MEMORY");
    registerFrameFunctions(db_);
    prepareSqliteSchema(db_);
    lastSeq_ = lastFrameSeq(db_);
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
    // Numbered here rather than by SQLite, which would hand the number of a
    // frame just removed from the end to the next one: a socket that has
    // passed that number would skip the new frame, and a late removal meant
    // for the old one would take it. A number lost with a rolled-back unit
    // leaves only a gap.
    const std::int64_t seq = lastSeq_ + 1;
    // A message frame names its sender ("sender_pk"), which makes the row
    // the message's delivery record while it is queued.
    Use q(statement("INSERT INTO frames (seq, recipient, kind, message_id, frame, created_ms, sender) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, CASE WHEN ?3 = 0 AND json_valid(?7) "
                    "THEN substr(json_extract(?7, '$.sender_pk'), 1, 8) END)"));
    q->bind(1, seq);
    q->bind(2, frame.recipient);
    q->bind(3, static_cast<int>(frame.kind));
    q->bind(4, frame.messageId);
    const std::optional<std::string> packed = packFrame(frame.frame);
    if (packed) {
        q->bindNoCopy(5, packed->data(), static_cast<int>(packed->size()));
    } else {
        q->bindNoCopy(5, frame.frame);
    }
    q->bind(6, frame.createdMs);
    q->bindNoCopy(7, frame.frame);
    q->exec();
    lastSeq_ = seq;
    adjustBacklog(frame.recipient, 1, static_cast<std::int64_t>(frame.frame.size()));
    return seq;
}

// Counted once per recipient, then kept up to date by every change, so the
// limit check on each post does not walk a long backlog.
SqliteStorage::Backlog &SqliteStorage::backlog(const std::string &recipient)
{
    if (auto it = frameCounts_.find(recipient); it != frameCounts_.end()) {
        return it->second;
    }
    Use q(statement("SELECT COUNT(*), COALESCE(SUM(corvane_frame_length(frame)), 0) FROM frames WHERE recipient = ?"));
    q->bind(1, recipient);
    q->executeStep();
    Backlog counted{q->getColumn(0).getInt64(), q->getColumn(1).getInt64()};
    return frameCounts_.emplace(recipient, counted).first->second;
}

std::int64_t SqliteStorage::countFrames(const std::string &recipient)
{
    return backlog(recipient).frames;
}

std::int64_t SqliteStorage::storedBytes(const std::string &recipient)
{
    return backlog(recipient).bytes;
}

void SqliteStorage::adjustBacklog(const std::string &recipient, std::int64_t frames, std::int64_t bytes)
{
    if (auto it = frameCounts_.find(recipient); it != frameCounts_.end()) {
        it->second.frames += frames;
        it->second.bytes += bytes;
    }
}

std::vector<StoredFrame> SqliteStorage::framesFor(const std::string &recipient, std::int64_t afterSeq,
                                                  std::size_t limit, std::size_t maxBytes)
{
    Use q(statement("SELECT seq, kind, message_id, frame, created_ms FROM frames "
                    "WHERE recipient = ? AND seq > ? ORDER BY seq LIMIT ?"));
    q->bind(1, recipient);
    q->bind(2, afterSeq);
    q->bind(3, static_cast<std::int64_t>(limit));
    std::vector<StoredFrame> frames;
    // Row by row: the rows past the byte budget are never read.
    std::size_t bytes = 0;
    while (bytes < maxBytes && q->executeStep()) {
        StoredFrame f;
        f.seq = q->getColumn(0).getInt64();
        f.recipient = recipient;
        f.kind = static_cast<StoredFrameKind>(q->getColumn(1).getInt());
        f.messageId = q->getColumn(2).getString();
        const SQLite::Column frame = q->getColumn(3);
        f.frame = frame.isBlob() ? unpackFrame(std::string_view(static_cast<const char *>(frame.getBlob()),
                                                                static_cast<std::size_t>(frame.getBytes())))
                                 : frame.getString();
        f.createdMs = q->getColumn(4).getInt64();
        bytes += f.frame.size();
        frames.push_back(std::move(f));
    }
    return frames;
}

void SqliteStorage::removeMessageFramesFrom(const std::string &recipient, const std::string &senderUserId,
                                            const std::string &messageId)
{
    std::vector<std::int64_t> createdMs;
    {
        Use q(statement("DELETE FROM frames WHERE sender = ? AND message_id = ? AND recipient = ? AND kind = 0 "
                        "RETURNING created_ms, corvane_frame_length(frame)"));
        q->bind(1, senderUserId);
        q->bind(2, messageId);
        q->bind(3, recipient);
        while (q->executeStep()) {
            createdMs.push_back(q->getColumn(0).getInt64());
            adjustBacklog(recipient, -1, -q->getColumn(1).getInt64());
        }
    }
    for (std::int64_t ms : createdMs) {
        keepDeliveryRecord(senderUserId, recipient, messageId, ms);
    }
}

// A message frame leaving the queue takes its delivery record's place with it:
// the record is written now.
void SqliteStorage::keepDeliveryRecord(const std::string &sender, const std::string &recipient,
                                       const std::string &messageId, std::int64_t createdMs)
{
    Use q(statement("INSERT INTO deliveries (sender, message_id, recipient, created_ms) VALUES (?, ?, ?, ?) "
                    "ON CONFLICT DO UPDATE SET created_ms = max(created_ms, excluded.created_ms)"));
    q->bind(1, sender);
    q->bind(2, messageId);
    q->bind(3, recipient);
    q->bind(4, createdMs);
    q->exec();
}

std::optional<std::int64_t> SqliteStorage::queuedSince(const std::string &sender, const std::string &recipient,
                                                        const std::string &messageId)
{
    Use q(statement("SELECT MAX(created_ms) FROM frames WHERE sender = ? AND message_id = ? AND recipient = ? "
                    "AND kind = 0"));
    q->bind(1, sender);
    q->bind(2, messageId);
    q->bind(3, recipient);
    if (!q->executeStep() || q->getColumn(0).isNull()) {
        return std::nullopt;
    }
    return q->getColumn(0).getInt64();
}

std::int64_t SqliteStorage::removeReceiptFrames(const std::string &recipient, const std::string &messageId)
{
    Use q(statement("DELETE FROM frames WHERE recipient = ? AND kind = 1 AND message_id = ? "
                    "RETURNING corvane_frame_length(frame)"));
    q->bind(1, recipient);
    q->bind(2, messageId);
    std::int64_t removed = 0;
    while (q->executeStep()) {
        adjustBacklog(recipient, -1, -q->getColumn(0).getInt64());
        ++removed;
    }
    return removed;
}

std::optional<std::int64_t> SqliteStorage::countOneTimePreKeys(const std::string &userId)
{
    {
        Use q(statement("SELECT 1 FROM prekey_bundles WHERE user_id = ?"));
        q->bind(1, userId);
        if (!q->executeStep()) {
            return std::nullopt;
        }
    }
    Use q(statement("SELECT COUNT(*) FROM one_time_pre_keys WHERE user_id = ?"));
    q->bind(1, userId);
    q->executeStep();
    return q->getColumn(0).getInt64();
}

void SqliteStorage::removeFrame(std::int64_t seq)
{
    struct Removed {
        std::string recipient, sender, messageId;
        std::int64_t createdMs = 0;
    };
    std::optional<Removed> message;
    {
        Use q(statement("DELETE FROM frames WHERE seq = ? "
                        "RETURNING recipient, corvane_frame_length(frame), sender, message_id, created_ms"));
        q->bind(1, seq);
        if (!q->executeStep()) {
            return;
        }
        adjustBacklog(q->getColumn(0).getString(), -1, -q->getColumn(1).getInt64());
        if (!q->getColumn(2).isNull()) {
            message = Removed{q->getColumn(0).getString(), q->getColumn(2).getString(), q->getColumn(3).getString(),
                              q->getColumn(4).getInt64()};
        }
    }
    if (message) {
        keepDeliveryRecord(message->sender, message->recipient, message->messageId, message->createdMs);
    }
}

void SqliteStorage::recordDelivery(const std::string &sender, const std::string &recipient,
                                   const std::string &messageId, std::int64_t createdMs)
{
    // The frame just stored stands for the record: nothing is written but a
    // record of an earlier post of the same message, which takes the new time.
    const bool queued = queuedSince(sender, recipient, messageId).has_value();
    Use q(statement(queued ? "UPDATE deliveries SET created_ms = ?4 WHERE sender = ?1 AND message_id = ?2 "
                             "AND recipient = ?3"
                           : "INSERT INTO deliveries (sender, message_id, recipient, created_ms) "
                             "VALUES (?1, ?2, ?3, ?4) ON CONFLICT DO UPDATE SET created_ms = excluded.created_ms"));
    q->bind(1, sender);
    q->bind(2, messageId);
    q->bind(3, recipient);
    q->bind(4, createdMs);
    q->exec();
}

std::vector<std::string> SqliteStorage::recipientsOf(const std::string &sender, const std::string &messageId)
{
    Use q(statement("SELECT recipient FROM deliveries WHERE sender = ?1 AND message_id = ?2 "
                    "UNION SELECT recipient FROM frames WHERE sender = ?1 AND message_id = ?2 AND kind = 0 "
                    "ORDER BY recipient"));
    q->bind(1, sender);
    q->bind(2, messageId);
    std::vector<std::string> out;
    while (q->executeStep()) {
        out.push_back(q->getColumn(0).getString());
    }
    return out;
}

bool SqliteStorage::recordAcknowledgement(const std::string &sender, const std::string &messageId,
                                          const std::string &acker, const std::string &receiptType,
                                          std::int64_t createdMs)
{
    auto bindKey = [&](SQLite::Statement &q) {
        q.bind(1, sender);
        q.bind(2, messageId);
        q.bind(3, acker);
    };
    const int bit = receiptBit(receiptType);
    if (bit != 0) {
        {
            Use q(statement("SELECT 1 FROM acknowledgements WHERE sender = ? AND message_id = ? AND acker = ? "
                            "AND receipt_type = ?"));
            bindKey(*q);
            q->bind(4, receiptType);
            if (q->executeStep()) {
                return false;
            }
        }
        std::optional<std::int64_t> receipts;
        {
            Use q(statement("SELECT receipts FROM deliveries WHERE sender = ? AND message_id = ? AND recipient = ?"));
            bindKey(*q);
            if (q->executeStep()) {
                receipts = q->getColumn(0).getInt64();
            }
        }
        if (!receipts) {
            if (auto since = queuedSince(sender, acker, messageId)) {
                keepDeliveryRecord(sender, acker, messageId, *since);
                receipts = 0;
            }
        }
        if (receipts) {
            if ((*receipts & bit) != 0) {
                return false;
            }
            Use q(statement("UPDATE deliveries SET receipts = receipts | ?4 "
                            "WHERE sender = ?1 AND message_id = ?2 AND recipient = ?3"));
            bindKey(*q);
            q->bind(4, bit);
            q->exec();
            return true;
        }
    }
    Use q(statement("INSERT OR IGNORE INTO acknowledgements (sender, message_id, acker, receipt_type, created_ms) "
                    "VALUES (?, ?, ?, ?, ?)"));
    bindKey(*q);
    q->bind(4, receiptType);
    q->bind(5, createdMs);
    return q->exec() == 1;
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
        // Frames are numbered as they arrive, so the expired ones come first:
        // the walk stops at the first one still young enough, without an
        // index by age that every post and removal would have to write.
        Use q(statement("DELETE FROM frames WHERE seq < COALESCE("
                        "(SELECT seq FROM frames WHERE created_ms >= ? ORDER BY seq LIMIT 1), "
                        "(SELECT MAX(seq) + 1 FROM frames))"));
        q->bind(1, cutoffMs);
        q->exec();
    }
    {
        Use q(statement("DELETE FROM deliveries WHERE created_ms < ?"));
        q->bind(1, cutoffMs);
        q->exec();
    }
    {
        Use q(statement("DELETE FROM acknowledgements WHERE created_ms < ?"));
        q->bind(1, cutoffMs);
        q->exec();
    }
}

Storage::QueueTotals SqliteStorage::queueTotals()
{
    Use q(statement("SELECT COUNT(*), COALESCE(SUM(corvane_frame_length(frame)), 0) FROM frames"));
    q->executeStep();
    return {q->getColumn(0).getInt64(), q->getColumn(1).getInt64()};
}

int SqliteStorage::walCommitted(void *self, sqlite3 *, const char *, int pages)
{
    static_cast<SqliteStorage *>(self)->walPages_ = pages;
    return SQLITE_OK;
}

void SqliteStorage::maintain(bool idle)
{
    if (idle && db_.execAndGet("PRAGMA freelist_count").getInt64() > 0) {
        db_.exec("PRAGMA incremental_vacuum"); // a commit of its own: the log grows, and is cut below
    }
    if (walPages_ == 0 || (!idle && walPages_ * pageSize_ <= walLimitBytes_)) {
        return;
    }
    int logged = 0;
    int copied = 0;
    const int rc = sqlite3_wal_checkpoint_v2(db_.getHandle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logged, &copied);
    if (rc == SQLITE_OK) {
        walPages_ = 0;
    }
}

std::optional<StorageError::Kind> SqliteStorage::kindOf(const std::exception &error) const
{
    const auto *sqlite = dynamic_cast<const SQLite::Exception *>(&error);
    if (!sqlite) {
        return std::nullopt;
    }
    switch (sqlite->getErrorCode() & 0xff) {
    case SQLITE_FULL:
        return StorageError::Kind::full;
    case SQLITE_IOERR:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PROTOCOL:
        return StorageError::Kind::unavailable;
    default:
        return std::nullopt;
    }
}

} // namespace corvane::relay
