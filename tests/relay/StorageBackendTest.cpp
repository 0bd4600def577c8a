// The relay's store, the same behaviour from each backend: SQLite (one node)
// and PostgreSQL (several nodes, a real server started for these tests).
#include "ClusterServers.h"
#include "metrics/Metrics.h"
#include "storage/PostgresSchema.h"
#include "storage/PostgresStorage.h"
#include "storage/SqliteStorage.h"
#include "storage/StorageUnavailable.h"
#include "storage/StorageWorker.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

namespace corvane::relay::test {
namespace {

// Each test runs once per backend. For "postgres", the cluster check runs and a new database is
// taken from the shared server. For "sqlite", relay.db is placed in the test's temporary
// directory.
class StorageBackendTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        if (GetParam() == "postgres") {
            CORVANE_REQUIRE_CLUSTER_SERVERS();
            conninfo_ = PostgresServer::shared().createDatabase();
        }
        storage_ = open();
    }

    // Called again to reopen the same state, or to make a second connection that sees only
    // committed data.
    std::unique_ptr<Storage> open()
    {
        if (GetParam() == "postgres") {
            return std::make_unique<PostgresStorage>(conninfo_);
        }
        return std::make_unique<SqliteStorage>(dir_.path() / "relay.db", false);
    }

    // One batch with one unit per piece of work; the failures, in order.
    static std::vector<bool> batch(Storage &s, const std::vector<std::function<void(Storage &)>> &work)
    {
        std::vector<bool> failed;
        s.beginBatch();
        for (const auto &w : work) {
            s.beginUnit();
            try {
                w(s);
                s.endUnit();
                failed.push_back(false);
            } catch (const std::exception &) {
                s.abortUnit();
                failed.push_back(true);
            }
        }
        s.commitBatch();
        return failed;
    }

    // Runs fn as a single-unit batch. A non-void result is captured by reference into a
    // default-constructed Result, so it keeps that default if fn throws. Result therefore has to
    // be default-constructible.
    template <typename Fn>
    auto once(Fn fn)
    {
        using Result = decltype(fn(*storage_));
        if constexpr (std::is_void_v<Result>) {
            batch(*storage_, {fn});
        } else {
            Result result{};
            batch(*storage_, {[&](Storage &s) { result = fn(s); }});
            return result;
        }
    }

    static StoredFrame frame(const std::string &to, StoredFrameKind kind, const std::string &id, std::int64_t ms)
    {
        // seq 0 leaves the number to the store. The sender_pk begins with "a11ce000", which
        // removeMessageFramesFrom matches against in these tests.
        return StoredFrame{0, to, kind, id, "{\"id\":\"" + id + "\",\"sender_pk\":\"a11ce000ff\"}", ms};
    }

    TempDir dir_;
    std::string conninfo_;
    std::unique_ptr<Storage> storage_;
};

TEST_P(StorageBackendTest, FramesKeepOrderUntilRemovedOrExpired)
{
    auto m1 = once([](Storage &s) { return s.storeFrame(frame("bob", StoredFrameKind::message, "m1", 100)); });
    auto r1 = once([](Storage &s) { return s.storeFrame(frame("bob", StoredFrameKind::receipt, "m0", 200)); });
    auto m2 = once([](Storage &s) { return s.storeFrame(frame("bob", StoredFrameKind::message, "m2", 300)); });
    once([](Storage &s) { s.storeFrame(frame("carol", StoredFrameKind::message, "m1", 300)); });
    // Sequence numbers grow in the order frames are stored, across kinds.
    EXPECT_LT(m1, r1);
    EXPECT_LT(r1, m2);

    auto bobs = once([](Storage &s) { return s.framesFor("bob", 0, 10, SIZE_MAX); });
    ASSERT_EQ(bobs.size(), 3u);
    EXPECT_EQ(bobs[0].seq, m1);
    EXPECT_EQ(bobs[1].kind, StoredFrameKind::receipt);
    EXPECT_EQ(bobs[2].frame, R"({"id":"m2","sender_pk":"a11ce000ff"})");
    // The second argument is exclusive: asking after m1 with a limit of 1 returns r1.
    EXPECT_EQ(once([&](Storage &s) { return s.framesFor("bob", m1, 1); }).front().seq, r1);
    EXPECT_EQ(once([](Storage &s) { return s.countFrames("bob"); }), 3);

    // Acknowledging removes the named sender's message frames only; a
    // written receipt goes by sequence.
    once([](Storage &s) { s.removeMessageFramesFrom("bob", "a11ce000", "m0"); });
    once([](Storage &s) { s.removeMessageFramesFrom("bob", "0ther000", "m1"); });
    EXPECT_EQ(once([](Storage &s) { return s.countFrames("bob"); }), 3);
    once([&](Storage &s) {
        s.removeMessageFramesFrom("bob", "a11ce000", "m1");
        s.removeFrame(r1);
    });
    EXPECT_EQ(once([](Storage &s) { return s.countFrames("bob"); }), 1);
    EXPECT_EQ(once([](Storage &s) { return s.countFrames("carol"); }), 1);

    // Bob's m2 and carol's m1 were both created at 300, which is before 301, so both expire.
    once([](Storage &s) { s.expireBefore(301); });
    EXPECT_TRUE(once([](Storage &s) { return s.framesFor("bob", 0, 10, SIZE_MAX); }).empty());
    EXPECT_EQ(once([](Storage &s) { return s.countFrames("carol"); }), 0);
}

// PostgreSQL holds some writes back to send them together: the reads of the
// same batch still see them, and a batch or unit undone takes them along.
TEST_P(StorageBackendTest, WritesAreSeenByTheReadsOfTheirBatchAndUndoneWithIt)
{
    const auto m2 = frame("bob", StoredFrameKind::message, "m2", 100);
    const auto r = once([&](Storage &s) {
        s.storeFrame(frame("bob", StoredFrameKind::message, "m1", 100));
        s.storeFrame(m2);
        return s.storeFrame(frame("bob", StoredFrameKind::receipt, "m0", 100));
    });
    const std::vector<std::string> bobAndCarol{"bob", "carol"};
    // Every read in this unit follows the unit's own writes. The count goes 3, then 2 after m1 is
    // removed, then 1 after the receipt, leaving only m2's bytes.
    once([&](Storage &s) {
        s.recordDelivery("alice", "bob", "m1", 10);
        s.recordDelivery("alice", "bob", "m1", 20); // the same record again: the newer time wins
        s.recordDelivery("alice", "carol", "m1", 20);
        EXPECT_EQ(s.recipientsOf("alice", "m1"), bobAndCarol);
        s.removeMessageFramesFrom("bob", "a11ce000", "m1");
        EXPECT_EQ(s.countFrames("bob"), 2);
        s.removeFrame(r);
        EXPECT_EQ(s.countFrames("bob"), 1);
        EXPECT_EQ(s.storedBytes("bob"), static_cast<std::int64_t>(m2.frame.size()));
        EXPECT_EQ(s.framesFor("bob", 0, 10).size(), 1u);
        EXPECT_EQ(s.queueTotals().frames, 1);
    });
    // Bob's record was refreshed to 20 and carol's is at 20, so a cut-off of 15 keeps both.
    once([](Storage &s) { s.expireBefore(15); });
    EXPECT_EQ(once([](Storage &s) { return s.recipientsOf("alice", "m1"); }), bobAndCarol);

    storage_->beginBatch();
    storage_->removeMessageFramesFrom("bob", "a11ce000", "m2");
    storage_->recordDelivery("alice", "dave", "m1", 30);
    // Aborting the batch undoes both the removal and dave's record.
    storage_->abortBatch();
    auto failed = batch(*storage_, {
                                       [](Storage &s) {
                                           s.removeMessageFramesFrom("bob", "a11ce000", "m2");
                                           s.recordDelivery("alice", "dave", "m1", 30);
                                           throw std::runtime_error("undone");
                                       },
                                       [](Storage &s) { s.recordDelivery("alice", "erin", "m1", 40); },
                                   });
    // The throwing unit loses its removal and its record. Erin's unit commits, and m2 is still
    // queued.
    EXPECT_EQ(failed, (std::vector<bool>{true, false}));
    EXPECT_EQ(once([](Storage &s) { return s.countFrames("bob"); }), 1);
    EXPECT_EQ(once([](Storage &s) { return s.recipientsOf("alice", "m1"); }),
              (std::vector<std::string>{"bob", "carol", "erin"}));
}

TEST_P(StorageBackendTest, FailedUnitIsUndoneAloneAndTheBatchGoesOn)
{
    UserRecord alice{"alice", "x-alice", std::nullopt, 1};
    // The second unit stores a frame and then inserts an existing user. The failure also takes the
    // frame back, while the third unit still sets alice's key.
    auto failed = batch(*storage_, {
                                       [&](Storage &s) { s.insertUser(alice); },
                                       [&](Storage &s) {
                                           s.storeFrame(frame("bob", StoredFrameKind::message, "lost", 1));
                                           s.insertUser(alice); // taken: the whole unit fails
                                       },
                                       [&](Storage &s) { s.setEd25519Key("alice", "ed-alice"); },
                                   });
    EXPECT_EQ(failed, (std::vector<bool>{false, true, false}));

    auto found = once([](Storage &s) { return s.findUser("alice"); });
    ASSERT_TRUE(found);
    EXPECT_EQ(found->x25519PublicKey, "x-alice");
    EXPECT_EQ(found->ed25519PublicKey, "ed-alice");
    EXPECT_FALSE(once([](Storage &s) { return s.findUser("bob"); }));
    EXPECT_EQ(once([](Storage &s) { return s.countFrames("bob"); }), 0);

    // An aborted batch leaves nothing behind.
    storage_->beginBatch();
    storage_->beginUnit();
    storage_->insertUser({"bob", "x-bob", std::nullopt, 2});
    storage_->endUnit();
    // The unit had ended, but aborting the batch still discards it.
    storage_->abortBatch();
    EXPECT_FALSE(once([](Storage &s) { return s.findUser("bob"); }));
}

TEST_P(StorageBackendTest, PreKeysGoOutOldestFirstOnceEach)
{
    // No bundle was ever uploaded for alice, so the result is empty.
    EXPECT_FALSE(once([](Storage &s) { return s.takePreKeyBundle("alice"); }));
    once([](Storage &s) { s.replacePreKeyBundle("alice", {"ik", "spk", "sig", {"k1", "k2"}}); });
    // Each take hands out the oldest unused one-time key: k1, then k2. A third take still returns
    // the bundle, with no one-time key left.
    for (const auto &expected : {std::vector<std::string>{"k1"}, {"k2"}, {}}) {
        auto bundle = once([](Storage &s) { return s.takePreKeyBundle("alice"); });
        ASSERT_TRUE(bundle);
        EXPECT_EQ(bundle->signedPreKeySig, "sig");
        EXPECT_EQ(bundle->oneTimePreKeys, expected);
    }
    // Replacing swaps the whole bundle and its keys for the new ones.
    once([](Storage &s) { s.replacePreKeyBundle("alice", {"ik2", "spk2", "sig2", {"n1"}}); });
    auto replaced = once([](Storage &s) { return s.takePreKeyBundle("alice"); });
    EXPECT_EQ(replaced->identityKey, "ik2");
    EXPECT_EQ(replaced->oneTimePreKeys, std::vector<std::string>{"n1"});
}

TEST_P(StorageBackendTest, DeliveriesAndGroups)
{
    once([](Storage &s) {
        s.recordDelivery("alice", "carol", "m1", 10);
        s.recordDelivery("alice", "bob", "m1", 10);
        s.recordDelivery("alice", "bob", "m1", 50); // again: refreshed, not doubled
    });
    EXPECT_EQ(once([](Storage &s) { return s.recipientsOf("alice", "m1"); }),
              (std::vector<std::string>{"bob", "carol"}));
    EXPECT_TRUE(once([](Storage &s) { return s.recipientsOf("bob", "m1"); }).empty());
    // Carol's record at 10 expires. Bob's was refreshed to 50 and stays.
    once([](Storage &s) { s.expireBefore(20); });
    EXPECT_EQ(once([](Storage &s) { return s.recipientsOf("alice", "m1"); }), std::vector<std::string>{"bob"});

    EXPECT_TRUE(once([](Storage &s) { return s.createGroup("g1", "alice", "1", 1); }));
    // createGroup reports whether it created the group. A second id "g1" is refused, whoever asks.
    EXPECT_FALSE(once([](Storage &s) { return s.createGroup("g1", "bob", "1", 2); }));
}

// A post is refused for an unknown recipient or a full queue (by frames or
// by bytes); an acknowledgement by a recipient removes its frame and makes
// one receipt per type, also once the frame is gone, and none while the
// sender's queue is full, so that its repeat makes the receipt later.
TEST_P(StorageBackendTest, PostsKeepTheQuotasAndAcknowledgementsMakeOneReceiptEach)
{
    using Post = Storage::PostResult;
    using Ack = Storage::AckResult;
    once([](Storage &s) {
        for (const char *user : {"alice", "bob", "carol"}) {
            s.insertUser({user, std::string("x-") + user, std::nullopt, 1});
        }
    });
    const auto message = [](const std::string &to, const std::string &id) {
        return frame(to, StoredFrameKind::message, id, 10); // from "a11ce000"
    };
    const auto receipt = [](const std::string &id) {
        return StoredFrame{0, "a11ce000", StoredFrameKind::receipt, id, "{\"receipt\":\"" + id + "\"}", 20};
    };
    // `size` is one message frame's bytes. With m1 queued for bob, m2 needs a limit of 2 * size,
    // and 2 * size - 1 is one byte short.
    const std::int64_t size = static_cast<std::int64_t>(message("bob", "m1").frame.size());
    // The sender is registered as a user too, so receipts can be queued for it.
    once([](Storage &s) { s.insertUser({"a11ce000", "x-a11ce000", std::nullopt, 1}); });
    struct PostCase {
        const char *to;
        const char *id;
        std::int64_t maxFrames;
        std::int64_t maxBytes;
        Post expected;
    };
    for (const PostCase &c : std::vector<PostCase>{
             {"nobody", "m0", 10, 1 << 20, Post::unknownRecipient},
             {"bob", "m1", 10, 1 << 20, Post::stored},
             {"bob", "m2", 1, 1 << 20, Post::recipientFull},       // one frame queued already
             {"bob", "m2", 10, 2 * size - 1, Post::recipientFull}, // one byte short
             {"bob", "m2", 10, 2 * size, Post::stored},
             {"carol", "m1", 10, 1 << 20, Post::stored},
         }) {
        auto posted = once(
            [&](Storage &s) { return s.postMessage(message(c.to, c.id), "a11ce000", c.maxFrames, c.maxBytes); });
        EXPECT_EQ(posted.result, c.expected) << c.to << " " << c.id;
        // A sequence number is given only when the frame was stored.
        EXPECT_EQ(posted.seq > 0, c.expected == Post::stored) << c.to << " " << c.id;
    }
    EXPECT_EQ(once([](Storage &s) { return s.recipientsOf("a11ce000", "m1"); }),
              (std::vector<std::string>{"bob", "carol"}));

    struct AckCase {
        const char *acker;
        const char *id;
        const char *type;
        std::int64_t maxFrames; // of the sender's queue
        Ack expected;
        std::int64_t bobsFramesAfter;
    };
    // Bob's delivered and read receipts give the sender two queued frames, so carol's ack with a
    // limit of 2 gets no room. Its repeat with room then makes the receipt. Bob's m1 frame goes at
    // his first ack, and m2's goes at the last.
    for (const AckCase &c : std::vector<AckCase>{
             {"bob", "m9", "delivered", 10, Ack::unknownMessage, 2},
             {"alice", "m1", "delivered", 10, Ack::notRecipient, 2},
             {"bob", "m1", "delivered", 10, Ack::receipt, 1},
             {"bob", "m1", "delivered", 10, Ack::repeated, 1},
             {"bob", "m1", "read", 10, Ack::receipt, 1}, // the frame is gone: bob still counts as a recipient
             {"carol", "m1", "delivered", 2, Ack::noRoomForReceipt, 1}, // the sender holds two receipts
             {"carol", "m1", "delivered", 10, Ack::receipt, 1},         // the repeat, with room
             {"bob", "m2", "read", 10, Ack::receipt, 0},
         }) {
        auto acked = once([&](Storage &s) { return s.acknowledge(receipt(c.id), c.acker, c.type, c.maxFrames); });
        EXPECT_EQ(acked.result, c.expected) << c.acker << " " << c.id << " " << c.type;
        EXPECT_EQ(acked.seq > 0, c.expected == Ack::receipt) << c.acker << " " << c.id << " " << c.type;
        EXPECT_EQ(once([](Storage &s) { return s.countFrames("bob"); }), c.bobsFramesAfter)
            << c.acker << " " << c.id << " " << c.type;
    }
    // Carol's frame went with her acknowledgement once it made its receipt.
    EXPECT_EQ(once([](Storage &s) { return s.countFrames("carol"); }), 0);
    // The sender holds four receipts: bob's delivered and read for m1, carol's delivered for m1,
    // and bob's read for m2.
    EXPECT_EQ(once([](Storage &s) { return s.countFrames("a11ce000"); }), 4);
    // The delivery records outlive the frames they were made for.
    EXPECT_EQ(once([](Storage &s) { return s.recipientsOf("a11ce000", "m1"); }),
              (std::vector<std::string>{"bob", "carol"}));
}

// A message's record and its acknowledgements, whether its frame is still
// queued, acknowledged away or the unit that acknowledged it failed: each
// receipt type counts once per recipient, and the record expires with its age.
TEST_P(StorageBackendTest, EachAcknowledgementCountsOnceWhateverBecameOfTheFrame)
{
    const std::string sender = "a11ce000"; // the frames' "sender_pk" begins with it
    once([&](Storage &s) {
        for (const char *id : {"m1", "m2"}) {
            s.storeFrame(frame("bob", StoredFrameKind::message, id, 100));
            s.recordDelivery(sender, "bob", id, 100);
        }
    });
    const std::vector<std::string> bob{"bob"};
    EXPECT_EQ(once([&](Storage &s) { return s.recipientsOf(sender, "m1"); }), bob);

    auto acknowledge = [&](const char *id, const char *type) {
        // recordAcknowledgement is true only the first time a given recipient records a given type
        // for a message.
        return once([&](Storage &s) { return s.recordAcknowledgement(sender, id, "bob", type, 200); });
    };
    // m1: acknowledged while queued, then its frame goes.
    EXPECT_TRUE(acknowledge("m1", "delivered"));
    EXPECT_FALSE(acknowledge("m1", "delivered"));
    once([&](Storage &s) { s.removeMessageFramesFrom("bob", sender, "m1"); });
    EXPECT_FALSE(acknowledge("m1", "delivered"));
    EXPECT_EQ(once([&](Storage &s) { return s.recipientsOf(sender, "m1"); }), bob);

    // m2: its frame goes first, in the unit that acknowledges it; a failed
    // unit takes its acknowledgement along.
    auto failed = batch(*storage_, {[&](Storage &s) {
                                        s.removeMessageFramesFrom("bob", sender, "m2");
                                        EXPECT_TRUE(s.recordAcknowledgement(sender, "m2", "bob", "delivered", 200));
                                        throw std::runtime_error("undone");
                                    }});
    EXPECT_EQ(failed, std::vector<bool>{true});
    EXPECT_EQ(once([](Storage &s) { return s.countFrames("bob"); }), 1);
    EXPECT_TRUE(once([&](Storage &s) {
        s.removeMessageFramesFrom("bob", sender, "m2");
        return s.recordAcknowledgement(sender, "m2", "bob", "delivered", 200);
    }));
    EXPECT_EQ(once([](Storage &s) { return s.countFrames("bob"); }), 0);
    EXPECT_EQ(once([&](Storage &s) { return s.recipientsOf(sender, "m2"); }), bob);
    for (const char *id : {"m1", "m2"}) {
        EXPECT_FALSE(acknowledge(id, "delivered")) << id;
        // Delivered is already recorded for both messages. Read is recorded once, then refused.
        EXPECT_TRUE(acknowledge(id, "read")) << id;
        EXPECT_FALSE(acknowledge(id, "read")) << id;
    }

    // Once both the post and the acknowledgements are older than the cut-off
    // (PostgreSQL reads who a message went to from its acknowledgements too).
    once([](Storage &s) { s.expireBefore(250); });
    EXPECT_TRUE(once([&](Storage &s) { return s.recipientsOf(sender, "m1"); }).empty());
    EXPECT_TRUE(once([&](Storage &s) { return s.recipientsOf(sender, "m2"); }).empty());
}

TEST_P(StorageBackendTest, StateOutlivesTheConnection)
{
    once([](Storage &s) {
        s.insertUser({"alice", "x-alice", "ed-alice", 1});
        s.storeFrame(frame("alice", StoredFrameKind::message, "m1", 1));
    });
    storage_.reset();
    // The second open must find the schema already there and keep the rows written before.
    storage_ = open(); // opening again finds the schema in place
    EXPECT_EQ(once([](Storage &s) { return s.findUser("alice"); })->ed25519PublicKey, "ed-alice");
    EXPECT_EQ(once([](Storage &s) { return s.countFrames("alice"); }), 1);
}

TEST_P(StorageBackendTest, EachAnswerFollowsItsOwnCommitAndAFailureTakesOnlyItself)
{
    // The fixture's connection is released. The worker takes one of its own, and `observer` is a
    // third.
    storage_.reset();
    Metrics metrics;
    StorageWorker worker(open(), 4096, &metrics);
    auto observer = open(); // a connection of its own: it sees only what is committed
    // Reads bob's frames through the observer connection in a batch of its own, so only committed
    // frames are seen.
    auto visible = [&](const std::string &id) {
        observer->beginBatch();
        auto frames = observer->framesFor("bob", 0, 1000);
        observer->commitBatch();
        return std::any_of(frames.begin(), frames.end(), [&](const auto &f) { return f.messageId == id; });
    };

    // The first request holds the storage thread, once it runs, until every
    // other one is queued: those then share the next transaction, one of them
    // failing.
    constexpr int kRequests = 40;
    constexpr int kFailing = 17;
    auto running = std::make_shared<std::promise<void>>();
    std::promise<void> allQueued;
    std::shared_future<void> queued = allQueued.get_future().share();
    std::vector<std::string> outcome(kRequests);
    boost::asio::io_context io;
    auto request = [&](int i) {
        boost::asio::co_spawn(
            io,
            [&, i]() -> boost::asio::awaitable<void> {
                const std::string id = "m" + std::to_string(i);
                // Request 0 signals that it is running, then blocks its batch until every other
                // request is queued. The 39 others therefore go into one following batch, where
                // m17 fails.
                auto work = [i, id, queued, running](Storage &s) {
                    if (i == 0) {
                        running->set_value();
                        queued.wait();
                    }
                    s.storeFrame(frame("bob", StoredFrameKind::message, id, 1));
                    if (i == kFailing) {
                        throw std::runtime_error("refused");
                    }
                };
                try {
                    co_await worker.run(work);
                    // An answer that arrives before its commit would show up here as the frame not
                    // yet visible.
                    outcome[i] = visible(id) ? "committed" : "answered before its commit";
                } catch (const std::runtime_error &) {
                    outcome[i] = visible(id) ? "failed but stored" : "failed";
                }
            },
            boost::asio::detached);
    };
    request(0);
    // Waits until request 0 holds the worker, then spawns the rest. allQueued is posted behind
    // those coroutines, so it is set only after each has started and reached its co_await.
    boost::asio::post(io, [&] {
        running->get_future().wait();
        for (int i = 1; i < kRequests; ++i) {
            request(i);
        }
        boost::asio::post(io, [&] { allQueued.set_value(); });
    });
    io.run();

    for (int i = 0; i < kRequests; ++i) {
        EXPECT_EQ(outcome[i], i == kFailing ? "failed" : "committed") << "request " << i;
    }
    EXPECT_FALSE(visible("m" + std::to_string(kFailing)));
    const std::string scraped = metrics.render({}, {});
    // Two batches are expected: 1 request, then 39. The cumulative buckets are le=1 holding 1,
    // le=32 holding 1, and le=64 holding 2.
    EXPECT_NE(scraped.find("corvane_relay_commit_batch_size_count 2\n"), std::string::npos) << scraped;
    EXPECT_NE(scraped.find("corvane_relay_commit_batch_size_bucket{le=\"1\"} 1\n"), std::string::npos) << scraped;
    EXPECT_NE(scraped.find("corvane_relay_commit_batch_size_bucket{le=\"32\"} 1\n"), std::string::npos) << scraped;
    EXPECT_NE(scraped.find("corvane_relay_commit_batch_size_bucket{le=\"64\"} 2\n"), std::string::npos) << scraped;
    worker.stop();
}

std::string backendName(const ::testing::TestParamInfo<std::string> &backend)
{
    return backend.param;
}

INSTANTIATE_TEST_SUITE_P(Backends, StorageBackendTest, ::testing::Values("sqlite", "postgres"), backendName);

// What only a shared server brings: several nodes at once, and a connection that can break.
class PostgresStorageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CORVANE_REQUIRE_CLUSTER_SERVERS();
        conninfo_ = PostgresServer::shared().createDatabase();
    }
    std::string conninfo_;
};

TEST_F(PostgresStorageTest, ConcurrentFetchesFromSeveralNodesTakeEachKeyOnce)
{
    // Four nodes each run 50 rounds of 3 fetches, 600 fetches in all for 200 keys, so every key is
    // taken.
    constexpr int kKeys = 200;
    PreKeyBundle bundle{"ik", "spk", "sig", {}};
    for (int i = 0; i < kKeys; ++i) {
        bundle.oneTimePreKeys.push_back("k" + std::to_string(i));
    }
    {
        PostgresStorage s(conninfo_);
        s.beginBatch();
        s.beginUnit();
        s.replacePreKeyBundle("alice", bundle);
        s.endUnit();
        s.commitBatch();
    }
    // Four "nodes", each taking keys in batches of several fetches (as the worker does).
    std::vector<std::vector<std::string>> taken(4);
    std::vector<std::thread> nodes;
    for (auto &mine : taken) {
        nodes.emplace_back([&] {
            PostgresStorage s(conninfo_);
            for (int round = 0; round < kKeys / 4; ++round) {
                s.beginBatch();
                for (int i = 0; i < 3; ++i) {
                    s.beginUnit();
                    auto b = s.takePreKeyBundle("alice");
                    s.endUnit();
                    if (b && !b->oneTimePreKeys.empty()) {
                        mine.push_back(b->oneTimePreKeys.front());
                    }
                }
                s.commitBatch();
            }
        });
    }
    for (auto &n : nodes) {
        n.join();
    }
    std::multiset<std::string> all;
    for (const auto &mine : taken) {
        all.insert(mine.begin(), mine.end());
    }
    // The count of 200 shows every key was taken, and the distinct count shows none was handed out
    // twice.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kKeys));
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size()) << "a key went out twice";
}

TEST_F(PostgresStorageTest, LostConnectionIsReportedThenRecovered)
{
    PostgresStorage s(conninfo_);
    auto store = [&](const std::string &id) {
        s.beginBatch();
        s.beginUnit();
        s.storeFrame({0, "bob", StoredFrameKind::message, id, "{}", 1});
        s.endUnit();
        s.commitBatch();
    };
    store("m1");
    {
        // Every other connection to this database is cut, as a server restart would.
        pqxx::connection admin(conninfo_);
        // The admin connection ends every other session on this database, including the one inside
        // `s`.
        pqxx::nontransaction tx(admin);
        tx.exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                "WHERE datname = current_database() AND pid <> pg_backend_pid()");
    }
    // The first batch after the cut throws StorageUnavailable. abortBatch then clears that batch
    // before the next try.
    EXPECT_THROW(store("m2"), StorageUnavailable);
    s.abortBatch();
    // Straight away again: refused without waiting (the retry waits for its delay).
    EXPECT_THROW(store("m3"), StorageUnavailable);
    s.abortBatch();
    // Once the 400 ms have passed, the retry delay is over and m4 is stored. m2 and m3 were never
    // kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    store("m4");
    s.beginBatch();
    auto frames = s.framesFor("bob", 0, 10, SIZE_MAX);
    s.commitBatch();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].messageId, "m1");
    EXPECT_EQ(frames[1].messageId, "m4");
}

// Frames queued under the previous schema keep their order and sender: an
// acknowledgement after the upgrade removes them by index, the delivery
// records of that time still count, and a frame inserted the old way (a node
// not yet upgraded) gets its sender as well.
TEST_F(PostgresStorageTest, UpgradeKeepsQueuedFramesAndTheirSenders)
{
    const std::string older = R"({"id":"m1","sender_pk":"a11ce000ff","text":"queued before"})";
    {
        pqxx::connection admin(conninfo_);
        // Builds the database at the previous schema version and queues frames without the sender
        // column, plus delivery records that include m0, which has no frame.
        migrateSchema(admin, postgresSchemaVersion() - 1);
        pqxx::work tx(admin);
        tx.exec("INSERT INTO users (user_id, x25519_public_key, created_ms) VALUES ('a11ce000', 'x', 1), "
                "('bob', 'x', 1)");
        tx.exec_params("INSERT INTO frames (recipient, kind, message_id, frame, created_ms) "
                       "VALUES ('bob', 0, 'm1', $1, 5), ('bob', 0, 'm2', $1, 6)",
                       older);
        tx.exec("INSERT INTO deliveries (sender, message_id, recipient, created_ms) VALUES "
                "('a11ce000', 'm1', 'bob', 5), ('a11ce000', 'm2', 'bob', 6), ('a11ce000', 'm0', 'bob', 4)");
        tx.commit();
    }
    // Opening the store upgrades the schema.
    PostgresStorage s(conninfo_);
    {
        // A node of the previous version inserts without the sender column.
        pqxx::connection oldNode(conninfo_);
        pqxx::work tx(oldNode);
        tx.exec_params("INSERT INTO frames (recipient, kind, message_id, frame, created_ms) "
                       "VALUES ('bob', 0, 'm3', $1, 7)",
                       older);
        tx.commit();
    }
    auto run = [&](auto fn) {
        s.beginBatch();
        auto result = fn();
        s.commitBatch();
        return result;
    };
    auto frames = run([&] { return s.framesFor("bob", 0, 10, SIZE_MAX); });
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].frame, older);
    EXPECT_EQ(frames[0].messageId, "m1");
    const StoredFrame receipt{0, "a11ce000", StoredFrameKind::receipt, "m1", "{}", 9};
    // m1 was queued before the upgrade, m3 was inserted the old way, and m0 has only its delivery
    // record. Each must still yield a receipt.
    for (const char *id : {"m1", "m3", "m0"}) {
        StoredFrame r = receipt;
        r.messageId = id;
        EXPECT_EQ(run([&] { return s.acknowledge(r, "bob", "delivered", 100); }).result, Storage::AckResult::receipt)
            << id;
    }
    // Only m2 was never acknowledged, so it is the one frame left.
    EXPECT_EQ(run([&] { return s.countFrames("bob"); }), 1);
    EXPECT_EQ(run([&] { return s.framesFor("bob", 0, 10, SIZE_MAX); }).front().messageId, "m2");
}

TEST_F(PostgresStorageTest, NewerSchemaIsRefused)
{
    { PostgresStorage first(conninfo_); }
    {
        pqxx::connection admin(conninfo_);
        pqxx::work tx(admin);
        // The stored schema version is raised one past what this build knows, so the next open
        // must refuse it.
        tx.exec("UPDATE relay_schema SET version = version + 1");
        tx.commit();
    }
    EXPECT_THROW(PostgresStorage{conninfo_}, std::runtime_error);
}

} // namespace
} // namespace corvane::relay::test
