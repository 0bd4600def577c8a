#include "storage/PostgresSchema.h"

#include <pqxx/pqxx>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>

namespace corvane::relay {

namespace {

// Every change of the schema is a new entry; a database is brought from the
// version it records to the last one, in order, in one transaction.
constexpr std::array kMigrations = {
    R"sql(
CREATE TABLE users (
    user_id TEXT PRIMARY KEY,
    x25519_public_key TEXT NOT NULL,
    ed25519_public_key TEXT,
    created_ms BIGINT NOT NULL);
CREATE TABLE prekey_bundles (
    user_id TEXT PRIMARY KEY,
    identity_key TEXT NOT NULL,
    signed_pre_key TEXT NOT NULL,
    signed_pre_key_sig TEXT NOT NULL);
CREATE TABLE one_time_pre_keys (
    id BIGSERIAL PRIMARY KEY,
    user_id TEXT NOT NULL,
    public_key TEXT NOT NULL);
CREATE INDEX one_time_pre_keys_by_user ON one_time_pre_keys(user_id, id);
CREATE TABLE frames (
    seq BIGSERIAL PRIMARY KEY,
    recipient TEXT NOT NULL,
    kind SMALLINT NOT NULL,
    message_id TEXT NOT NULL,
    frame TEXT NOT NULL,
    created_ms BIGINT NOT NULL);
CREATE INDEX frames_by_recipient ON frames(recipient, seq);
CREATE INDEX frames_by_age ON frames(created_ms);
CREATE INDEX frames_by_message ON frames(recipient, message_id) WHERE kind = 0;
CREATE TABLE deliveries (
    sender TEXT NOT NULL,
    message_id TEXT NOT NULL,
    recipient TEXT NOT NULL,
    created_ms BIGINT NOT NULL,
    PRIMARY KEY (sender, message_id, recipient));
CREATE INDEX deliveries_by_age ON deliveries(created_ms);
CREATE TABLE groups (
    group_id TEXT PRIMARY KEY,
    creator_user_id TEXT NOT NULL,
    admin_mask TEXT NOT NULL,
    created_ms BIGINT NOT NULL);
)sql",
    // One receipt per message, acknowledging user and receipt type; receipts
    // and message frames are removed by kind and sender.
    R"sql(
CREATE TABLE acknowledgements (
    sender TEXT NOT NULL,
    message_id TEXT NOT NULL,
    acker TEXT NOT NULL,
    receipt_type TEXT NOT NULL,
    created_ms BIGINT NOT NULL,
    PRIMARY KEY (sender, message_id, acker, receipt_type));
CREATE INDEX acknowledgements_by_age ON acknowledgements(created_ms);
CREATE INDEX frames_receipts_by_message ON frames(recipient, message_id) WHERE kind = 1;
)sql",
    // The replay cache and the request limits, shared by every node. A signed
    // request is known by the first 16 bytes of its signature (hex) until its
    // timestamp leaves the time window. The buckets are unlogged: after a
    // crash of the database they start full again, which only forgives.
    R"sql(
CREATE TABLE seen_signatures (
    signature TEXT PRIMARY KEY,
    expires_ms BIGINT NOT NULL);
CREATE INDEX seen_signatures_by_expiry ON seen_signatures(expires_ms);
CREATE UNLOGGED TABLE rate_buckets (
    bucket TEXT PRIMARY KEY,
    rate DOUBLE PRECISION NOT NULL,
    burst DOUBLE PRECISION NOT NULL,
    tokens DOUBLE PRECISION NOT NULL,
    granted INTEGER NOT NULL,
    updated_ms BIGINT NOT NULL) WITH (fillfactor = 70);
)sql",
    // Fewer index entries per message. A message frame names its sender in a
    // column of its own, so that an acknowledgement finds and removes it by
    // index instead of reading the frame's JSON; the frame, or the
    // acknowledgement that removed it, also shows who it went to, so posts no
    // longer write a delivery record of their own. Frames have no index by
    // age: expiry, once an hour, reads the queue through. A node of the
    // previous version still inserts frames without the column: the trigger
    // fills it in from the frame.
    R"sql(
ALTER TABLE frames ADD COLUMN sender TEXT;
UPDATE frames SET sender = substr(frame::jsonb ->> 'sender_pk', 1, 8) WHERE kind = 0;
DROP INDEX frames_by_message;
DROP INDEX frames_by_age;
CREATE INDEX frames_by_sender_message ON frames(sender, message_id) WHERE kind = 0;
CREATE FUNCTION frames_fill_sender() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    NEW.sender := substr(NEW.frame::jsonb ->> 'sender_pk', 1, 8);
    RETURN NEW;
END $$;
CREATE TRIGGER frames_fill_sender BEFORE INSERT ON frames
    FOR EACH ROW WHEN (NEW.kind = 0 AND NEW.sender IS NULL) EXECUTE FUNCTION frames_fill_sender();
-- Frame texts of more than about 2 KiB are compressed as they are stored:
-- with lz4 where the server has it, at a fraction of the default's CPU.
DO $$
BEGIN
    ALTER TABLE frames ALTER COLUMN frame SET COMPRESSION lz4;
EXCEPTION WHEN feature_not_supported OR invalid_parameter_value THEN
    NULL;
END $$;
)sql",
};

// Held for the migration's transaction: nodes starting together take turns.
constexpr std::int64_t kMigrationLock = 0x636f7276616e65; // "corvane"

} // namespace

int postgresSchemaVersion()
{
    return static_cast<int>(kMigrations.size());
}

void migrateSchema(pqxx::connection &connection, int upTo)
{
    pqxx::work tx(connection);
    tx.exec_params("SELECT pg_advisory_xact_lock($1)", kMigrationLock);
    tx.exec("CREATE TABLE IF NOT EXISTS relay_schema (version INTEGER NOT NULL)");
    auto rows = tx.exec("SELECT version FROM relay_schema");
    const int current = rows.empty() ? 0 : rows[0][0].as<int>();
    const int latest = std::min(upTo, static_cast<int>(kMigrations.size()));
    if (current > static_cast<int>(kMigrations.size())) {
        throw SchemaTooNew("the database holds schema version " + std::to_string(current) +
                           ", newer than this relay's " + std::to_string(kMigrations.size()));
    }
    for (int version = current; version < latest; ++version) {
        tx.exec(kMigrations[static_cast<std::size_t>(version)]);
    }
    if (current < latest) {
        tx.exec("DELETE FROM relay_schema");
        tx.exec_params("INSERT INTO relay_schema (version) VALUES ($1)", latest);
        spdlog::info("database schema brought from version {} to {}", current, latest);
    }
    tx.commit();
}

} // namespace corvane::relay
