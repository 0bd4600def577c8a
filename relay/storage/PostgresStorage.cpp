#include "storage/PostgresStorage.h"
#include "log/LogText.h"

#include "storage/PostgresSchema.h"
#include "storage/StorageUnavailable.h"

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>

namespace corvane::relay {

namespace {

constexpr std::chrono::milliseconds kFirstBackoff{250};
constexpr std::chrono::milliseconds kMaxBackoff{5000};

struct Prepared {
    const char *name;
    const char *sql;
};

constexpr std::array kStatements = {
    Prepared{"find_user", "SELECT x25519_public_key, ed25519_public_key, created_ms FROM users WHERE user_id = $1"},
    Prepared{"insert_user", "INSERT INTO users (user_id, x25519_public_key, ed25519_public_key, created_ms) "
                            "VALUES ($1, $2, NULLIF($3, ''), $4)"},
    Prepared{"set_ed25519", "UPDATE users SET ed25519_public_key = $1 WHERE user_id = $2"},
    Prepared{"put_bundle", "INSERT INTO prekey_bundles (user_id, identity_key, signed_pre_key, signed_pre_key_sig) "
                           "VALUES ($1, $2, $3, $4) ON CONFLICT (user_id) DO UPDATE SET "
                           "identity_key = EXCLUDED.identity_key, signed_pre_key = EXCLUDED.signed_pre_key, "
                           "signed_pre_key_sig = EXCLUDED.signed_pre_key_sig"},
    Prepared{"drop_one_time_keys", "DELETE FROM one_time_pre_keys WHERE user_id = $1"},
    Prepared{"add_one_time_key", "INSERT INTO one_time_pre_keys (user_id, public_key) VALUES ($1, $2)"},
    Prepared{"get_bundle", "SELECT identity_key, signed_pre_key, signed_pre_key_sig FROM prekey_bundles "
                           "WHERE user_id = $1"},
    // A key locked by a fetch under way on another node is skipped, not
    // waited for: each key goes to exactly one fetch, and none blocks.
    Prepared{"take_one_time_key", "DELETE FROM one_time_pre_keys WHERE id = ("
                                  "SELECT id FROM one_time_pre_keys WHERE user_id = $1 ORDER BY id LIMIT 1 "
                                  "FOR UPDATE SKIP LOCKED) RETURNING public_key"},
    Prepared{"store_frame", "INSERT INTO frames (recipient, kind, message_id, frame, created_ms) "
                            "VALUES ($1, $2, $3, $4, $5) RETURNING seq"},
    Prepared{"backlog", "SELECT COUNT(*), COALESCE(SUM(octet_length(frame)), 0) FROM frames WHERE recipient = $1"},
    // Up to $3 frames, stopping after the one that brings them to $4 bytes:
    // the server leaves the rest out rather than sending them to be dropped.
    Prepared{"frames_for", "SELECT seq, kind, message_id, frame, created_ms FROM ("
                           "SELECT seq, kind, message_id, frame, created_ms, "
                           "SUM(octet_length(frame)) OVER (ORDER BY seq) - octet_length(frame) AS before "
                           "FROM frames WHERE recipient = $1 AND seq > $2 ORDER BY seq LIMIT $3) AS page "
                           "WHERE before < $4 ORDER BY seq"},
    // A post in one statement: whether the recipient is known, its backlog
    // and, when it has room, the new frame. The frames whose removal by
    // number is held ($8) go in the same statement (the backlog, read from
    // the statement's snapshot, leaves them out).
    Prepared{"post_message",
             "WITH swept AS (DELETE FROM frames WHERE seq = ANY ($8::bigint[])), "
             "known AS (SELECT EXISTS (SELECT 1 FROM users WHERE user_id = $1) AS yes), "
             "backlog AS (SELECT COUNT(*) AS frames, COALESCE(SUM(octet_length(frame)), 0) AS bytes FROM frames "
             "WHERE recipient = $1 AND seq <> ALL ($8::bigint[])), "
             "stored AS (INSERT INTO frames (recipient, kind, message_id, sender, frame, created_ms) "
             "SELECT $1, 0, $2, $3, $4, $5 FROM known, backlog WHERE known.yes AND backlog.frames < $6::bigint "
             "AND backlog.bytes + octet_length($4::text) <= $7::bigint RETURNING seq) "
             "SELECT known.yes, (SELECT seq FROM stored) FROM known"},
    // An acknowledgement in one statement. The acker is a recipient of the
    // message when its frame is still queued, or when it acknowledged it
    // before (or a relay of the previous version recorded the delivery).
    // With room in the sender's queue ($7 frames) the acker's frames of the
    // message go, the acknowledgement is recorded once, and a new one stores
    // the receipt frame ($6). The held removals by number ($8) go along, as
    // in a post.
    Prepared{"acknowledge",
             "WITH swept AS (DELETE FROM frames WHERE seq = ANY ($8::bigint[])), "
             "sent AS (SELECT "
             "EXISTS (SELECT 1 FROM frames WHERE sender = $1 AND message_id = $2 AND kind = 0 AND recipient = $3) "
             "OR EXISTS (SELECT 1 FROM acknowledgements WHERE sender = $1 AND message_id = $2 AND acker = $3) "
             "OR EXISTS (SELECT 1 FROM deliveries WHERE sender = $1 AND message_id = $2 AND recipient = $3) "
             "AS to_acker), "
             "room AS (SELECT COUNT(*) < $7::bigint AS yes FROM frames WHERE recipient = $1 "
             "AND seq <> ALL ($8::bigint[])), "
             "go AS (SELECT sent.to_acker AND room.yes AS yes FROM sent, room), "
             "removed AS (DELETE FROM frames WHERE sender = $1 AND message_id = $2 AND kind = 0 AND recipient = $3 "
             "AND (SELECT yes FROM go)), "
             "acked AS (INSERT INTO acknowledgements (sender, message_id, acker, receipt_type, created_ms) "
             "SELECT $1, $2, $3, $4, $5 FROM go WHERE go.yes ON CONFLICT DO NOTHING RETURNING 1), "
             "receipt AS (INSERT INTO frames (recipient, kind, message_id, frame, created_ms) "
             "SELECT $1, 1, $2, $6, $5 FROM acked RETURNING seq) "
             "SELECT sent.to_acker, CASE WHEN sent.to_acker THEN true ELSE "
             "EXISTS (SELECT 1 FROM frames WHERE sender = $1 AND message_id = $2 AND kind = 0) "
             "OR EXISTS (SELECT 1 FROM acknowledgements WHERE sender = $1 AND message_id = $2) "
             "OR EXISTS (SELECT 1 FROM deliveries WHERE sender = $1 AND message_id = $2) END, "
             "room.yes, (SELECT seq FROM receipt) FROM sent, room"},
    Prepared{"remove_receipt_frames", "DELETE FROM frames WHERE recipient = $1 AND kind = 1 AND message_id = $2"},
    Prepared{"has_bundle", "SELECT 1 FROM prekey_bundles WHERE user_id = $1"},
    Prepared{"count_one_time_keys", "SELECT COUNT(*) FROM one_time_pre_keys WHERE user_id = $1"},
    Prepared{"record_acknowledgement",
             "INSERT INTO acknowledgements (sender, message_id, acker, receipt_type, created_ms) "
             "VALUES ($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING"},
    Prepared{"expire_acknowledgements", "DELETE FROM acknowledgements WHERE created_ms < $1"},
    // Who the message went to: the recipients of its frames still queued,
    // those who acknowledged it, and the delivery records.
    Prepared{"recipients_of", "SELECT recipient FROM frames WHERE sender = $1 AND message_id = $2 AND kind = 0 "
                              "UNION SELECT acker FROM acknowledgements WHERE sender = $1 AND message_id = $2 "
                              "UNION SELECT recipient FROM deliveries WHERE sender = $1 AND message_id = $2 "
                              "ORDER BY 1"},
    Prepared{"create_group", "INSERT INTO groups (group_id, creator_user_id, admin_mask, created_ms) "
                             "VALUES ($1, $2, $3, $4) ON CONFLICT (group_id) DO NOTHING"},
    Prepared{"expire_frames", "DELETE FROM frames WHERE created_ms < $1"},
    Prepared{"expire_deliveries", "DELETE FROM deliveries WHERE created_ms < $1"},
    Prepared{"queue_totals", "SELECT COUNT(*), COALESCE(SUM(octet_length(frame)), 0) FROM frames"},
    // The held writes of a batch, many rows to a statement (the rows as a
    // JSON array, so that no value is ever spliced into the text). One
    // statement may not update a row twice: the newest record of a delivery wins.
    Prepared{"record_deliveries",
             "INSERT INTO deliveries (sender, message_id, recipient, created_ms) "
             "SELECT DISTINCT ON (sender, message_id, recipient) sender, message_id, recipient, created_ms "
             "FROM jsonb_to_recordset($1::jsonb) AS d(sender text, message_id text, recipient text, created_ms bigint) "
             "ORDER BY sender, message_id, recipient, created_ms DESC "
             "ON CONFLICT (sender, message_id, recipient) DO UPDATE SET created_ms = EXCLUDED.created_ms"},
    // The removals look each row up by its index. As plain joins the planner,
    // which cannot tell how few rows the JSON holds, chose to scan every
    // queued frame (and to parse each one as JSON) once per batch: "OFFSET 0"
    // keeps the lookup per row, and "= ANY (ARRAY(...))" probes the key.
    Prepared{"remove_message_frames",
             "DELETE FROM frames WHERE seq IN (SELECT f.seq "
             "FROM jsonb_to_recordset($1::jsonb) AS d(recipient text, message_id text, sender text) "
             "CROSS JOIN LATERAL (SELECT seq FROM frames WHERE sender = d.sender AND message_id = d.message_id "
             "AND kind = 0 AND recipient = d.recipient OFFSET 0) AS f)"},
    Prepared{"remove_frames", "DELETE FROM frames WHERE seq = ANY ($1::bigint[])"},
};

} // namespace

struct PostgresStorage::Pending {
    nlohmann::json deliveries = nlohmann::json::array();
    nlohmann::json messageRemovals = nlohmann::json::array();
    std::set<std::string> removalRecipients;
    std::vector<std::int64_t> removedSeqs;
    // The held removals by number as an array literal, "{1,2,3}".
    std::string removedSeqsArray() const
    {
        std::string out = "{";
        for (std::size_t i = 0; i < removedSeqs.size(); ++i) {
            if (i > 0) {
                out += ',';
            }
            out += std::to_string(removedSeqs[i]);
        }
        return out + "}";
    }
};

struct PostgresStorage::Session {
    std::unique_ptr<pqxx::connection> connection;
    std::unique_ptr<pqxx::work> batch;
};

PostgresStorage::PostgresStorage(std::string conninfo)
    : conninfo_(std::move(conninfo)), pending_(std::make_unique<Pending>())
{
    try {
        connect();
    } catch (const pqxx::broken_connection &e) {
        // Not fatal: requests are answered 503 until the server can be reached.
        spdlog::error("database unreachable at start (retrying): {}", loggableError(e.what()));
        outage_ = true;
        backoff_ = kFirstBackoff;
        nextAttempt_ = std::chrono::steady_clock::now() + backoff_;
    }
}

PostgresStorage::~PostgresStorage() = default;

int PostgresStorage::schemaVersion()
{
    return postgresSchemaVersion();
}

void PostgresStorage::connect()
{
    auto session = std::make_unique<Session>();
    session->connection = std::make_unique<pqxx::connection>(conninfo_);
    migrateSchema(*session->connection);
    // Every statement here looks rows up by index (expiry and the queue's
    // totals aside, which read everything anyway). The planner's choice is
    // pinned to plain index scans: the frames table churns faster than its
    // statistics follow, and with too few rows on record the planner took a
    // whole-table scan for one recipient's backlog; a bitmap scan, which it
    // likes for a handful of rows, never marks the index entries of removed
    // frames as dead, so each count would visit every removed frame again
    // until the next vacuum, where a plain index scan marks them on its first
    // visit and skips them afterwards.
    session->connection->set_variable("enable_bitmapscan", "off");
    session->connection->set_variable("enable_seqscan", "off");
    for (const auto &s : kStatements) {
        session->connection->prepare(s.name, s.sql);
    }
    session_ = std::move(session);
}

void PostgresStorage::ensureConnected()
{
    if (session_ && session_->connection->is_open()) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < nextAttempt_) {
        throw StorageUnavailable("the database is unreachable");
    }
    try {
        connect();
    } catch (const SchemaTooNew &e) {
        session_.reset();
        backoff_ = kMaxBackoff;
        nextAttempt_ = now + backoff_;
        spdlog::error("database refused: {}", loggableError(e.what()));
        throw StorageUnavailable("the database holds a newer schema");
    } catch (const std::exception &e) {
        session_.reset();
        backoff_ = std::min(kMaxBackoff, std::max(kFirstBackoff, backoff_ * 2));
        nextAttempt_ = now + backoff_;
        spdlog::warn("database still unreachable (next try in {} ms): {}", backoff_.count(), loggableError(e.what()));
        throw StorageUnavailable("the database is unreachable");
    }
    if (outage_) {
        spdlog::info("database connection restored");
    }
    outage_ = false;
    backoff_ = std::chrono::milliseconds{0};
}

void PostgresStorage::lost(const std::exception &error)
{
    if (!outage_) {
        spdlog::error("database connection lost: {}", loggableError(error.what()));
    }
    outage_ = true;
    if (session_) {
        // The server drops the open transaction with the connection.
        session_->batch.reset();
        session_.reset();
    }
    backoff_ = kFirstBackoff;
    nextAttempt_ = std::chrono::steady_clock::now() + backoff_;
    throw StorageUnavailable(std::string("the database connection was lost: ") + loggableError(error.what()));
}

// What a call sends on the open batch, each statement counted as the round
// trip it is.
class PostgresStorage::Tx {
public:
    Tx(pqxx::work &work, std::uint64_t &roundTrips) : work_(work), roundTrips_(roundTrips) {}

    template <typename... Args>
    pqxx::result exec_prepared(const char *name, Args &&...args)
    {
        ++roundTrips_;
        return work_.exec_prepared(name, std::forward<Args>(args)...);
    }
    template <typename... Args>
    pqxx::result exec_prepared0(const char *name, Args &&...args)
    {
        ++roundTrips_;
        return work_.exec_prepared0(name, std::forward<Args>(args)...);
    }
    template <typename... Args>
    pqxx::row exec_prepared1(const char *name, Args &&...args)
    {
        ++roundTrips_;
        return work_.exec_prepared1(name, std::forward<Args>(args)...);
    }
    pqxx::result exec0(const char *sql)
    {
        ++roundTrips_;
        return work_.exec0(sql);
    }
    void commit()
    {
        ++roundTrips_;
        work_.commit();
    }

private:
    pqxx::work &work_;
    std::uint64_t &roundTrips_;
};

template <typename Fn>
auto PostgresStorage::guarded(Fn &&fn)
{
    if (!session_ || !session_->batch) {
        throw StorageUnavailable("no open batch");
    }
    try {
        Tx tx(*session_->batch, roundTrips_);
        return fn(tx);
    } catch (const pqxx::broken_connection &e) {
        lost(e);
    } catch (const pqxx::in_doubt_error &e) {
        lost(e);
    } catch (const pqxx::failure &e) {
        if (!session_->connection->is_open()) {
            lost(e);
        }
        throw;
    }
}

void PostgresStorage::beginBatch()
{
    backlog_.reset();
    *pending_ = Pending{};
    ensureConnected();
    try {
        session_->batch = std::make_unique<pqxx::work>(*session_->connection);
        ++roundTrips_; // BEGIN
    } catch (const pqxx::failure &e) {
        lost(e);
    }
}

void PostgresStorage::commitBatch()
{
    backlog_.reset();
    guarded([this](Tx &tx) {
        flushDeliveries(tx);
        flushRemovals(tx);
        tx.commit();
    });
    session_->batch.reset();
}

void PostgresStorage::abortBatch()
{
    backlog_.reset();
    *pending_ = Pending{};
    if (!session_ || !session_->batch) {
        return;
    }
    try {
        session_->batch->abort();
        session_->batch.reset();
    } catch (const std::exception &e) {
        lost(e);
    }
}

// The writes held so far go out before the savepoint, so that what is held
// when a unit is undone is that unit's alone.
void PostgresStorage::beginUnit()
{
    backlog_.reset();
    guarded([this](Tx &tx) {
        flushDeliveries(tx);
        flushRemovals(tx);
        tx.exec0("SAVEPOINT unit");
    });
}

void PostgresStorage::endUnit()
{
    guarded([](Tx &tx) { tx.exec0("RELEASE SAVEPOINT unit"); });
}

void PostgresStorage::abortUnit()
{
    backlog_.reset();
    *pending_ = Pending{};
    guarded([](Tx &tx) {
        tx.exec0("ROLLBACK TO SAVEPOINT unit");
        tx.exec0("RELEASE SAVEPOINT unit");
    });
}

std::optional<UserRecord> PostgresStorage::findUser(const std::string &userId)
{
    return guarded([&](Tx &tx) -> std::optional<UserRecord> {
        auto rows = tx.exec_prepared("find_user", userId);
        if (rows.empty()) {
            return std::nullopt;
        }
        UserRecord user;
        user.userId = userId;
        user.x25519PublicKey = rows[0][0].as<std::string>();
        if (!rows[0][1].is_null()) {
            user.ed25519PublicKey = rows[0][1].as<std::string>();
        }
        user.createdMs = rows[0][2].as<std::int64_t>();
        return user;
    });
}

void PostgresStorage::insertUser(const UserRecord &user)
{
    guarded([&](Tx &tx) {
        tx.exec_prepared0("insert_user", user.userId, user.x25519PublicKey, user.ed25519PublicKey.value_or(""),
                          user.createdMs);
    });
}

void PostgresStorage::setEd25519Key(const std::string &userId, const std::string &ed25519PublicKey)
{
    guarded([&](Tx &tx) { tx.exec_prepared0("set_ed25519", ed25519PublicKey, userId); });
}

void PostgresStorage::replacePreKeyBundle(const std::string &userId, const PreKeyBundle &bundle)
{
    guarded([&](Tx &tx) {
        tx.exec_prepared0("put_bundle", userId, bundle.identityKey, bundle.signedPreKey, bundle.signedPreKeySig);
        tx.exec_prepared0("drop_one_time_keys", userId);
        for (const auto &key : bundle.oneTimePreKeys) {
            tx.exec_prepared0("add_one_time_key", userId, key);
        }
    });
}

std::optional<PreKeyBundle> PostgresStorage::takePreKeyBundle(const std::string &userId)
{
    return guarded([&](Tx &tx) -> std::optional<PreKeyBundle> {
        auto rows = tx.exec_prepared("get_bundle", userId);
        if (rows.empty()) {
            return std::nullopt;
        }
        PreKeyBundle bundle;
        bundle.identityKey = rows[0][0].as<std::string>();
        bundle.signedPreKey = rows[0][1].as<std::string>();
        bundle.signedPreKeySig = rows[0][2].as<std::string>();
        auto key = tx.exec_prepared("take_one_time_key", userId);
        if (!key.empty()) {
            bundle.oneTimePreKeys.push_back(key[0][0].as<std::string>());
        }
        return bundle;
    });
}

std::int64_t PostgresStorage::storeFrame(const StoredFrame &frame)
{
    backlog_.reset();
    return guarded([&](Tx &tx) {
        return tx
            .exec_prepared1("store_frame", frame.recipient, static_cast<int>(frame.kind), frame.messageId,
                            frame.frame, frame.createdMs)[0]
            .as<std::int64_t>();
    });
}

Storage::QueueTotals PostgresStorage::queueTotals()
{
    return guarded([this](Tx &tx) {
        flushRemovals(tx);
        // A count of everything reads the whole table: the one place where
        // the session's preference for index scans would cost.
        tx.exec0("SET LOCAL enable_seqscan = on");
        auto row = tx.exec_prepared1("queue_totals");
        tx.exec0("SET LOCAL enable_seqscan = off");
        return QueueTotals{row[0].as<std::int64_t>(), row[1].as<std::int64_t>()};
    });
}

std::int64_t PostgresStorage::countFrames(const std::string &recipient)
{
    return backlogOf(recipient).frames;
}

const PostgresStorage::Backlog &PostgresStorage::backlogOf(const std::string &recipient)
{
    if (!backlog_ || backlog_->recipient != recipient || removalsTouch(recipient)) {
        auto row = guarded([&](Tx &tx) {
            if (removalsTouch(recipient)) {
                flushRemovals(tx);
            }
            return tx.exec_prepared1("backlog", recipient);
        });
        backlog_ = Backlog{recipient, row[0].as<std::int64_t>(), row[1].as<std::int64_t>()};
    }
    return *backlog_;
}

std::vector<StoredFrame> PostgresStorage::framesFor(const std::string &recipient, std::int64_t afterSeq,
                                                    std::size_t limit, std::size_t maxBytes)
{
    const auto byteCap = static_cast<std::int64_t>(std::min<std::size_t>(maxBytes, INT64_MAX));
    return guarded([&](Tx &tx) {
        flushRemovals(tx);
        auto rows = tx.exec_prepared("frames_for", recipient, afterSeq, static_cast<std::int64_t>(limit), byteCap);
        std::vector<StoredFrame> frames;
        frames.reserve(rows.size());
        for (const auto &row : rows) {
            StoredFrame f;
            f.seq = row[0].as<std::int64_t>();
            f.recipient = recipient;
            f.kind = static_cast<StoredFrameKind>(row[1].as<int>());
            f.messageId = row[2].as<std::string>();
            f.frame = row[3].as<std::string>();
            f.createdMs = row[4].as<std::int64_t>();
            frames.push_back(std::move(f));
        }
        return frames;
    });
}

std::int64_t PostgresStorage::storedBytes(const std::string &recipient)
{
    return backlogOf(recipient).bytes;
}

void PostgresStorage::removeMessageFramesFrom(const std::string &recipient, const std::string &senderUserId,
                                              const std::string &messageId)
{
    if (backlog_ && backlog_->recipient == recipient) {
        backlog_.reset();
    }
    pending_->messageRemovals.push_back({{"recipient", recipient}, {"message_id", messageId}, {"sender", senderUserId}});
    pending_->removalRecipients.insert(recipient);
}

std::int64_t PostgresStorage::removeReceiptFrames(const std::string &recipient, const std::string &messageId)
{
    backlog_.reset();
    return guarded([&](Tx &tx) {
        return static_cast<std::int64_t>(
            tx.exec_prepared("remove_receipt_frames", recipient, messageId).affected_rows());
    });
}

std::optional<std::int64_t> PostgresStorage::countOneTimePreKeys(const std::string &userId)
{
    return guarded([&](Tx &tx) -> std::optional<std::int64_t> {
        if (tx.exec_prepared("has_bundle", userId).empty()) {
            return std::nullopt;
        }
        return tx.exec_prepared1("count_one_time_keys", userId)[0].as<std::int64_t>();
    });
}

bool PostgresStorage::recordAcknowledgement(const std::string &sender, const std::string &messageId,
                                            const std::string &acker, const std::string &receiptType,
                                            std::int64_t createdMs)
{
    return guarded([&](Tx &tx) {
        return tx.exec_prepared("record_acknowledgement", sender, messageId, acker, receiptType, createdMs)
                   .affected_rows() == 1;
    });
}

void PostgresStorage::removeFrame(std::int64_t seq)
{
    backlog_.reset();
    pending_->removedSeqs.push_back(seq);
}

void PostgresStorage::recordDelivery(const std::string &sender, const std::string &recipient,
                                     const std::string &messageId, std::int64_t createdMs)
{
    pending_->deliveries.push_back(
        {{"sender", sender}, {"message_id", messageId}, {"recipient", recipient}, {"created_ms", createdMs}});
}

Storage::Posted PostgresStorage::postMessage(const StoredFrame &frame, const std::string &sender,
                                             std::int64_t maxFrames, std::int64_t maxBytes)
{
    backlog_.reset();
    return guarded([&](Tx &tx) {
        if (pending_->removalRecipients.contains(frame.recipient)) {
            flushRemovals(tx);
        }
        auto row = tx.exec_prepared1("post_message", frame.recipient, frame.messageId, sender, frame.frame,
                                     frame.createdMs, maxFrames, maxBytes, pending_->removedSeqsArray());
        pending_->removedSeqs.clear();
        if (!row[0].as<bool>()) {
            return Posted{PostResult::unknownRecipient, 0};
        }
        if (row[1].is_null()) {
            return Posted{PostResult::recipientFull, 0};
        }
        return Posted{PostResult::stored, row[1].as<std::int64_t>()};
    });
}

Storage::Acknowledged PostgresStorage::acknowledge(const StoredFrame &receipt, const std::string &acker,
                                                   const std::string &receiptType, std::int64_t maxFrames)
{
    backlog_.reset();
    return guarded([&](Tx &tx) {
        flushDeliveries(tx);
        if (pending_->removalRecipients.contains(receipt.recipient)) {
            flushRemovals(tx);
        }
        auto row = tx.exec_prepared1("acknowledge", receipt.recipient, receipt.messageId, acker, receiptType,
                                     receipt.createdMs, receipt.frame, maxFrames, pending_->removedSeqsArray());
        pending_->removedSeqs.clear();
        if (!row[0].as<bool>()) {
            return Acknowledged{row[1].as<bool>() ? AckResult::notRecipient : AckResult::unknownMessage, 0};
        }
        if (!row[2].as<bool>()) {
            return Acknowledged{AckResult::noRoomForReceipt, 0};
        }
        if (row[3].is_null()) {
            return Acknowledged{AckResult::repeated, 0};
        }
        return Acknowledged{AckResult::receipt, row[3].as<std::int64_t>()};
    });
}

std::vector<std::string> PostgresStorage::recipientsOf(const std::string &sender, const std::string &messageId)
{
    return guarded([&](Tx &tx) {
        flushDeliveries(tx);
        std::vector<std::string> out;
        for (const auto &row : tx.exec_prepared("recipients_of", sender, messageId)) {
            out.push_back(row[0].as<std::string>());
        }
        return out;
    });
}

bool PostgresStorage::createGroup(const std::string &groupId, const std::string &creatorUserId,
                                  const std::string &adminMask, std::int64_t createdMs)
{
    return guarded([&](Tx &tx) {
        return tx.exec_prepared("create_group", groupId, creatorUserId, adminMask, createdMs).affected_rows() == 1;
    });
}

void PostgresStorage::expireBefore(std::int64_t cutoffMs)
{
    backlog_.reset();
    guarded([&](Tx &tx) {
        flushDeliveries(tx);
        flushRemovals(tx);
        tx.exec0("SET LOCAL enable_seqscan = on"); // frames have no index by age
        tx.exec_prepared0("expire_frames", cutoffMs);
        tx.exec0("SET LOCAL enable_seqscan = off");
        tx.exec_prepared0("expire_deliveries", cutoffMs);
        tx.exec_prepared0("expire_acknowledgements", cutoffMs);
    });
}

bool PostgresStorage::removalsTouch(const std::string &recipient) const
{
    // A removal by number names no recipient: it may touch anyone's backlog.
    return !pending_->removedSeqs.empty() || pending_->removalRecipients.contains(recipient);
}

void PostgresStorage::flushDeliveries(Tx &tx)
{
    if (pending_->deliveries.empty()) {
        return;
    }
    tx.exec_prepared0("record_deliveries", pending_->deliveries.dump());
    pending_->deliveries = nlohmann::json::array();
}

void PostgresStorage::flushRemovals(Tx &tx)
{
    if (!pending_->messageRemovals.empty()) {
        tx.exec_prepared0("remove_message_frames", pending_->messageRemovals.dump());
        pending_->messageRemovals = nlohmann::json::array();
        pending_->removalRecipients.clear();
    }
    if (!pending_->removedSeqs.empty()) {
        tx.exec_prepared0("remove_frames", pending_->removedSeqsArray());
        pending_->removedSeqs.clear();
    }
    backlog_.reset();
}

} // namespace corvane::relay
