#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <string_view>

namespace corvane::relay {

// The layout of the relay's SQLite file, kept in `PRAGMA user_version`.
//   0: frames numbered by AUTOINCREMENT, with an index by age; delivery and
//      acknowledgement records as rowid tables.
//   1: frames numbered by the relay (no sqlite_sequence row rewritten on every
//      post), no age index on frames (expiry walks them in order), delivery
//      and acknowledgement records kept in their key's own b-tree.
//   2: frames kept packed (storage/FramePacking: hex as the bytes it spells),
//      about half the bytes of their text; a queued message frame stands for
//      its delivery record, which is written when the frame is acknowledged,
//      with the recipient's acknowledgements as bits of it (receiptBit).
// Every version writes fewer pages per relayed message than the one before.
inline constexpr int kSqliteSchemaVersion = 2;

// The SQL functions the relay's statements and upgrades use on stored frames:
// corvane_pack_frame(text), corvane_frame_text(frame) and
// corvane_frame_length(frame) (the bytes of its text). Registered on each
// connection before prepareSqliteSchema.
void registerFrameFunctions(SQLite::Database &db);

// The bit of a delivery record's `receipts` that says its recipient has
// acknowledged the message with this receipt type; 0 for a type without one.
inline int receiptBit(std::string_view receiptType)
{
    return receiptType == "delivered" ? 1 : receiptType == "read" ? 2 : 0;
}

// Creates the tables in a new file, or brings an older file's up to date in
// one transaction, keeping every queued frame, user and record. A file of a
// newer layout than this relay knows is refused (std::runtime_error).
void prepareSqliteSchema(SQLite::Database &db);

// The highest frame number the file holds (0 for none).
std::int64_t lastFrameSeq(SQLite::Database &db);

} // namespace corvane::relay
