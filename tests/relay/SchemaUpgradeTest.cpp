// A relay database written in an older layout (frames numbered by
// AUTOINCREMENT with an index by age, delivery records in rowid tables; or
// frames kept as text in larger pages) is brought up to date when the relay
// opens it, and what was queued in it is delivered and acknowledged as before.
#include "RelayFixture.h"
#include "storage/SqliteSchema.h"
#include "storage/SqliteStorage.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>

#include <set>

namespace corvane::relay::test {
namespace {

// The parameter is the layout to downgrade to, 0 or 1. Each test starts from a fresh relay, so its
// database exists in the current layout before it is rewritten.
class SchemaUpgradeTest : public RelayTest, public ::testing::WithParamInterface<int> {
protected:
    std::filesystem::path database() const { return dir_.path() / "relay.db"; }

    // Rewrites the queue's tables as the older relay of that layout made
    // them, keeping their rows, in the page size relays used then.
    void downgradeTo(int layout)
    {
        SQLite::Database db(database().string(), SQLite::OPEN_READWRITE);
        // Makes corvane_frame_text available to this connection, because the layout-one SQL turns
        // each stored frame into text with it.
        registerFrameFunctions(db);
        // Leaving WAL comes first, because SQLite does not change the page size of a WAL database.
        // The VACUUM then rebuilds the file in 4096-byte pages.
        db.exec("PRAGMA journal_mode=DELETE");
        db.exec("PRAGMA page_size=4096");
        db.exec("VACUUM");
        SQLite::Transaction transaction(db);
        // The layout-one rewrite always runs. Layout zero is built on top of it, so layout 0 gets
        // both rewrites, and user_version records the requested layout inside the same
        // transaction.
        downgradeTablesToLayoutOne(db);
        db.exec("PRAGMA user_version = " + std::to_string(layout));
        if (layout == 0) {
            downgradeTablesToLayoutZero(db);
        }
        transaction.commit();
        // WAL is set again only after the commit, because SQLite does not switch into WAL inside a
        // transaction.
        db.exec("PRAGMA journal_mode=WAL");
    }

    // Frames as text without their sender; every delivery record in its
    // table, and every acknowledgement in the table of its own.
    static void downgradeTablesToLayoutOne(SQLite::Database &db)
    {
        // First, each kind-0 frame with a sender gets a delivery row, and the receipt bits become
        // acknowledgement rows: bit 1 becomes 'delivered' and bit 2 becomes 'read'. INSERT OR
        // IGNORE keeps rows that are already there. Then frames are rebuilt with the frame as text
        // and no sender column, and deliveries are rebuilt with only the four key and time
        // columns.
        db.exec(R"sql(
INSERT OR IGNORE INTO deliveries (sender, message_id, recipient, created_ms)
    SELECT sender, message_id, recipient, created_ms FROM frames WHERE kind = 0 AND sender IS NOT NULL;
INSERT OR IGNORE INTO acknowledgements
    SELECT sender, message_id, recipient, 'delivered', created_ms FROM deliveries WHERE receipts & 1;
INSERT OR IGNORE INTO acknowledgements
    SELECT sender, message_id, recipient, 'read', created_ms FROM deliveries WHERE receipts & 2;
CREATE TABLE frames_old (
    seq INTEGER PRIMARY KEY, recipient TEXT NOT NULL, kind INTEGER NOT NULL,
    message_id TEXT NOT NULL, frame TEXT NOT NULL, created_ms INTEGER NOT NULL);
INSERT INTO frames_old SELECT seq, recipient, kind, message_id, corvane_frame_text(frame), created_ms FROM frames;
DROP TABLE frames;
ALTER TABLE frames_old RENAME TO frames;
CREATE INDEX frames_by_recipient ON frames(recipient, seq);
CREATE INDEX frames_by_message ON frames(recipient, message_id) WHERE kind = 0;
CREATE TABLE deliveries_old (
    sender TEXT NOT NULL, message_id TEXT NOT NULL, recipient TEXT NOT NULL, created_ms INTEGER NOT NULL,
    PRIMARY KEY (sender, message_id, recipient)) WITHOUT ROWID;
INSERT INTO deliveries_old SELECT sender, message_id, recipient, created_ms FROM deliveries;
DROP TABLE deliveries;
ALTER TABLE deliveries_old RENAME TO deliveries;
CREATE INDEX deliveries_by_age ON deliveries(created_ms);
)sql");
    }

    static void downgradeTablesToLayoutZero(SQLite::Database &db)
    {
        // Runs on the layout-one tables. It makes seq AUTOINCREMENT, adds the frames_by_age index,
        // and rebuilds deliveries and acknowledgements as rowid tables, copying every row across.
        db.exec(R"sql(
CREATE TABLE frames_old (
    seq INTEGER PRIMARY KEY AUTOINCREMENT, recipient TEXT NOT NULL, kind INTEGER NOT NULL,
    message_id TEXT NOT NULL, frame TEXT NOT NULL, created_ms INTEGER NOT NULL);
INSERT INTO frames_old SELECT seq, recipient, kind, message_id, frame, created_ms FROM frames;
DROP TABLE frames;
ALTER TABLE frames_old RENAME TO frames;
CREATE INDEX frames_by_recipient ON frames(recipient, seq);
CREATE INDEX frames_by_age ON frames(created_ms);
CREATE INDEX frames_by_message ON frames(recipient, message_id) WHERE kind = 0;
CREATE TABLE deliveries_old (
    sender TEXT NOT NULL, message_id TEXT NOT NULL, recipient TEXT NOT NULL, created_ms INTEGER NOT NULL,
    PRIMARY KEY (sender, message_id, recipient));
INSERT INTO deliveries_old SELECT sender, message_id, recipient, created_ms FROM deliveries;
DROP TABLE deliveries;
ALTER TABLE deliveries_old RENAME TO deliveries;
CREATE INDEX deliveries_by_age ON deliveries(created_ms);
CREATE TABLE acknowledgements_old (
    sender TEXT NOT NULL, message_id TEXT NOT NULL, acker TEXT NOT NULL, receipt_type TEXT NOT NULL,
    created_ms INTEGER NOT NULL, PRIMARY KEY (sender, message_id, acker, receipt_type));
INSERT INTO acknowledgements_old SELECT * FROM acknowledgements;
DROP TABLE acknowledgements;
ALTER TABLE acknowledgements_old RENAME TO acknowledgements;
CREATE INDEX acknowledgements_by_age ON acknowledgements(created_ms);
)sql");
    }

    std::int64_t count(const char *sql) const
    {
        SQLite::Database db(database().string(), SQLite::OPEN_READONLY);
        return db.execAndGet(sql).getInt64();
    }

    std::string tableText(const char *name) const
    {
        SQLite::Database db(database().string(), SQLite::OPEN_READONLY);
        SQLite::Statement q(db, "SELECT sql FROM sqlite_master WHERE name = ?");
        q.bind(1, name);
        // A name with no row in sqlite_master yields an empty string, which the check on
        // frames_by_age relies on.
        return q.executeStep() ? q.getColumn(0).getString() : std::string();
    }

    // The next chat message on the socket, past receipts and notices.
    static std::optional<Json> nextOfType(WsClient &socket, const char *type)
    {
        // Frames of other types are dropped. A frame with no "type" field counts as a chat
        // message. A 30-second timeout returns the empty frame and ends the loop.
        for (;;) {
            auto frame = socket.next(std::chrono::seconds(30));
            if (!frame || (*frame)["type"] == type ||
                (std::string(type) == "message" && !frame->contains("type"))) {
                return frame;
            }
        }
    }

    TestUser alice = TestUser::make();
    TestUser bob = TestUser::make();
};

TEST_P(SchemaUpgradeTest, FramesQueuedInAnOlderLayoutAreDeliveredAndAcknowledgedAfterTheUpgrade)
{
    registerIdentity(port(), alice);
    registerIdentity(port(), bob);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(sendText(alice, bob, "old" + std::to_string(i)).status, 200);
    }
    // One acknowledged before: repeated after the upgrade, it makes no second receipt.
    ASSERT_EQ(sendAck(bob, "old0", alice).status, 200);
    // The relay is stopped so the downgrade has the database file to itself.
    relay_.reset();
    const int layout = GetParam();
    downgradeTo(layout);
    // Three messages were sent and old0 was acknowledged, so 2 message frames remain. old0's
    // delivered bit became the single acknowledgement row.
    ASSERT_EQ(count("SELECT COUNT(*) FROM frames WHERE typeof(frame) = 'text' AND kind = 0"), 2)
        << "the old layout was not made";
    ASSERT_EQ(count("SELECT COUNT(*) FROM acknowledgements"), 1);
    ASSERT_EQ(count("PRAGMA page_size"), 4096);
    if (layout == 0) {
        ASSERT_NE(tableText("frames").find("AUTOINCREMENT"), std::string::npos) << "the old layout was not made";
    }

    startRelay();
    // Starting the relay upgrades the file: the version, the page size, blob frames, and the
    // tables without AUTOINCREMENT or frames_by_age.
    EXPECT_EQ(count("PRAGMA user_version"), kSqliteSchemaVersion);
    EXPECT_EQ(count("PRAGMA page_size"), SqliteStorage::kPageSize);
    EXPECT_EQ(count("SELECT COUNT(*) FROM frames WHERE typeof(frame) = 'blob' AND kind = 0"), 2)
        << "frames left unpacked";
    // The acknowledgement row is expected back in the delivery records, which leaves its table
    // empty.
    EXPECT_EQ(count("SELECT COUNT(*) FROM acknowledgements"), 0) << "the acknowledgement was not folded in";
    EXPECT_EQ(tableText("frames").find("AUTOINCREMENT"), std::string::npos);
    EXPECT_EQ(tableText("frames_by_age"), "");
    EXPECT_NE(tableText("deliveries").find("WITHOUT ROWID"), std::string::npos);
    EXPECT_NE(tableText("acknowledgements").find("WITHOUT ROWID"), std::string::npos);

    auto bobSocket = WsClient::connect(port(), bob);
    // Starts at 1 because old0 was acknowledged before the downgrade and is not sent again.
    for (int i = 1; i < 3; ++i) {
        auto frame = nextOfType(*bobSocket, "message");
        ASSERT_TRUE(frame) << "queued frame " << i << " missing";
        EXPECT_EQ((*frame)["id"], "old" + std::to_string(i));
    }
    // Frames stored after the upgrade come after the old ones.
    ASSERT_EQ(sendText(alice, bob, "new").status, 200);
    auto fresh = nextOfType(*bobSocket, "message");
    ASSERT_TRUE(fresh);
    EXPECT_EQ((*fresh)["id"], "new");

    // The delivery records came along: the acknowledgements are taken, and
    // the sender gets one receipt each.
    for (const char *id : {"old0", "old1", "old2", "new"}) {
        ASSERT_EQ(sendAck(bob, id, alice).status, 200) << id;
    }
    // Alice was away the whole time, so old0's receipt from before the upgrade is still queued for
    // her. Reading exactly four receipts means a second receipt for old0 would crowd out another
    // id in the set.
    auto aliceSocket = WsClient::connect(port(), alice);
    std::set<std::string> receipts;
    for (int i = 0; i < 4; ++i) {
        auto receipt = nextOfType(*aliceSocket, "receipt");
        ASSERT_TRUE(receipt) << "receipt " << i << " missing";
        receipts.insert((*receipt)["message_id"].get<std::string>());
    }
    EXPECT_EQ(receipts, (std::set<std::string>{"old0", "old1", "old2", "new"}));

    // Acknowledged means gone, also across a restart.
    bobSocket.reset();
    relay_.reset();
    startRelay();
    auto again = WsClient::connect(port(), bob);
    // The first message bob gets after the restart is "after", which shows that none of the
    // acknowledged frames came back from disk.
    ASSERT_EQ(sendText(alice, bob, "after").status, 200);
    auto next = nextOfType(*again, "message");
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)["id"], "after");
}

INSTANTIATE_TEST_SUITE_P(Layouts, SchemaUpgradeTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &layout) {
                             // Names the instances FromLayout0 and FromLayout1.
                             return "FromLayout" + std::to_string(layout.param);
                         });

} // namespace
} // namespace corvane::relay::test
