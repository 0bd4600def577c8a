// Several relay nodes on one PostgreSQL store, telling each other of new mail
// over Redis: real servers, real relay processes.
#include "ClusterServers.h"
#include "RelayFixture.h"

#include <pqxx/pqxx>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace corvane::relay::test {
namespace {

class ClusterTest : public RelayTest {
protected:
    void SetUp() override
    {
        CORVANE_REQUIRE_CLUSTER_SERVERS();
        store_ = "postgres:" + PostgresServer::shared().createDatabase();
        redis_ = std::make_unique<RedisServer>();
        nodeA_ = startNode(dirA_);
        nodeB_ = startNode(dirB_);
        alice = TestUser::make();
        bob = TestUser::make();
        registerIdentity(nodeA_->port(), alice);
        registerIdentity(nodeA_->port(), bob);
    }

    // The nodes' periodic sweep is an hour apart unless a test asks for
    // another pace, so a frame that arrives in a test came by its hint, the
    // connect replay or the sweep after a bus reconnect, however long the
    // machine takes.
    std::unique_ptr<RelayProcess> startNode(const TempDir &dir, int sweepSeconds = 3600)
    {
        return std::make_unique<RelayProcess>(
            dir.path(), std::vector<std::string>{"--store", store_, "--bus", redis_->url(), "--sweep-seconds",
                                                 std::to_string(sweepSeconds)});
    }

    // A further node on the same servers, sweeping hourly, that serves
    // /metrics on `metricsPort`.
    std::vector<std::string> meteredNodeArguments(unsigned short metricsPort) const
    {
        return {"--store",       store_, "--bus", redis_->url(), "--sweep-seconds", "3600", "--metrics-bind",
                "127.0.0.1:" + std::to_string(metricsPort)};
    }

    // Typing notices are never stored, so one posted on `node` reaches a
    // socket on another node only over the bus: once one has arrived, the
    // poster's node publishes and the socket's node listens.
    void waitForTheBus(const RelayProcess &node, const TestUser &from, const TestUser &to, WsClient &toSocket)
    {
        const Json typing = {{"type", "Typing"}, {"to", to.userId}, {"is_typing", true}};
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < deadline) {
            ASSERT_EQ(signedPost(node.port(), from, "/send", typing).status, 200);
            if (auto frame = toSocket.next(std::chrono::milliseconds(500)); frame && (*frame)["type"] == "typing") {
                return;
            }
        }
        FAIL() << "no typing notice crossed the bus";
    }

    // Asks until `fn` gives `status`, or the deadline passes; the last answer.
    template <typename Fn>
    static int statusOnceItIs(int status, Fn fn)
    {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        int last = fn();
        while (last != status && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            last = fn();
        }
        return last;
    }

    static constexpr std::chrono::seconds kDeadline{30};

    HttpResult send(const RelayProcess &node, const TestUser &from, const TestUser &to, const std::string &id)
    {
        return signedPost(node.port(), from, "/send", textMessage(from, to, id).toJson());
    }

    // The ids of the message frames the socket gets, until `count` or the
    // deadline (typing notices of waitForTheBus may come between them).
    static std::set<std::string> receive(WsClient &socket, std::size_t count)
    {
        std::set<std::string> ids;
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (ids.size() < count && std::chrono::steady_clock::now() < deadline) {
            auto frame = socket.next(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (!frame) {
                break;
            }
            if ((*frame)["type"] == "message") {
                ids.insert((*frame)["id"].get<std::string>());
            }
        }
        return ids;
    }

    static std::set<std::string> ids(const std::string &prefix, int count)
    {
        std::set<std::string> out;
        for (int i = 0; i < count; ++i) {
            out.insert(prefix + std::to_string(i));
        }
        return out;
    }

    std::string store_;
    std::unique_ptr<RedisServer> redis_;
    TempDir dirA_, dirB_;
    std::unique_ptr<RelayProcess> nodeA_, nodeB_;
    TestUser alice, bob;
};

TEST_F(ClusterTest, PostedOnOneNodeArrivesAtTheOtherAtOnce)
{
    auto bobOnA = WsClient::connect(nodeA_->port(), bob);
    auto aliceOnB = WsClient::connect(nodeB_->port(), alice);
    waitForTheBus(*nodeB_, alice, bob, *bobOnA);
    waitForTheBus(*nodeA_, bob, alice, *aliceOnB);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(send(*nodeB_, alice, bob, "m" + std::to_string(i)).status, 200);
    }
    // No sweep comes within the deadline: the hint carried them.
    EXPECT_EQ(receive(*bobOnA, 20), ids("m", 20));

    // The receipt travels back the other way.
    Json ack = {{"message_id", "m3"}, {"receipt_type", "delivered"}, {"sender_pk", alice.userId}};
    ASSERT_EQ(signedPost(nodeA_->port(), bob, "/ack", ack).status, 200);
    std::optional<Json> receipt;
    do {
        receipt = aliceOnB->next(kDeadline);
    } while (receipt && (*receipt)["type"] == "typing");
    ASSERT_TRUE(receipt);
    EXPECT_EQ((*receipt)["type"], "receipt") << receipt->dump();
}

TEST_F(ClusterTest, OneTimePreKeyGoesToOneFetchAcrossNodes)
{
    constexpr int kKeys = 60;
    constexpr int kFetchers = 4;
    constexpr int kFetchesEach = kKeys / kFetchers + 5; // more fetches than keys, within the fetch limit
    std::vector<std::string> keys;
    for (int i = 0; i < kKeys; ++i) {
        keys.push_back("k" + std::to_string(i));
    }
    Json bundle = {{"user_id", alice.userId}, {"identity_key", "ik"}, {"signed_pre_key", "spk"},
                   {"signed_pre_key_sig", "sig"}, {"one_time_pre_keys", keys}};
    ASSERT_EQ(signedPost(nodeA_->port(), alice, "/prekey/upload", bundle).status, 200);

    // Bound users fetching Alice's bundle at once, half of them on each node.
    std::vector<TestUser> fetchers;
    for (int t = 0; t < kFetchers; ++t) {
        fetchers.push_back(TestUser::make());
        registerIdentity(t % 2 ? nodeA_->port() : nodeB_->port(), fetchers.back());
    }
    std::mutex mutex;
    std::multiset<std::string> handedOut;
    int withoutKey = 0;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kFetchers; ++t) {
        const unsigned short port = t % 2 ? nodeA_->port() : nodeB_->port();
        threads.emplace_back([&, port, t] {
            for (int i = 0; i < kFetchesEach; ++i) {
                auto result = signedGet(port, fetchers[static_cast<std::size_t>(t)], "/prekey/" + alice.userId);
                if (result.status != 200) {
                    ++failures;
                    continue;
                }
                Json body = result.json();
                std::lock_guard lock(mutex);
                if (body["one_time_pre_keys"].empty()) {
                    ++withoutKey;
                }
                for (const auto &key : body["one_time_pre_keys"]) {
                    handedOut.insert(key.get<std::string>());
                }
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, 0);
    // Every key once, none twice; the fetches after the last key get the bundle without one.
    EXPECT_EQ(handedOut.size(), static_cast<std::size_t>(kKeys));
    EXPECT_EQ(std::set<std::string>(handedOut.begin(), handedOut.end()), std::set<std::string>(keys.begin(), keys.end()));
    EXPECT_EQ(withoutKey, kFetchers * kFetchesEach - kKeys);
}

TEST_F(ClusterTest, TypingNoticePostedOnOneNodeReachesTheOther)
{
    auto bobOnA = WsClient::connect(nodeA_->port(), bob);
    waitForTheBus(*nodeB_, alice, bob, *bobOnA); // fails when no notice ever crosses
    Json typing = {{"type", "Typing"}, {"to", bob.userId}, {"is_typing", false}};
    ASSERT_EQ(signedPost(nodeB_->port(), alice, "/send", typing).status, 200);
    std::optional<Json> frame;
    do { // notices of the wait may still come, before this one
        frame = bobOnA->next(kDeadline);
    } while (frame && (*frame)["is_typing"] == true);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->dump(), R"({"type":"typing","sender_pk":")" + alice.x25519 + R"(","is_typing":false})");
}

// A signed request is taken once by the whole cluster: replayed to the other
// node later, or sent to both nodes at the same moment.
TEST_F(ClusterTest, ASignedRequestIsTakenOnceAcrossNodes)
{
    ASSERT_EQ(send(*nodeA_, alice, bob, "m0").status, 200);
    struct Case {
        const char *name;
        std::string method, target, body;
    };
    const Json ack = {{"message_id", "m0"}, {"receipt_type", "delivered"}, {"sender_pk", alice.userId}};
    const std::vector<Case> cases = {
        {"send", "POST", "/send", textMessage(alice, bob, "m1").toJson().dump()},
        {"ack", "POST", "/ack", ack.dump()},
        {"challenge", "GET", "/ws/challenge", ""},
    };
    for (const auto &c : cases) {
        const TestUser &signer = c.name == std::string("ack") ? bob : alice;
        Headers headers = signer.sign(c.method, c.target, c.body);
        EXPECT_EQ(httpRequest(nodeA_->port(), c.method, c.target, c.body, headers).status, 200) << c.name;
        auto replay = httpRequest(nodeB_->port(), c.method, c.target, c.body, headers);
        EXPECT_EQ(replay.status, 401) << c.name << ": " << replay.body;
    }

    // Racing: each request sent to both nodes at once is taken by one of them.
    constexpr int kRequests = 20;
    std::vector<std::pair<std::string, Headers>> requests;
    for (int i = 0; i < kRequests; ++i) {
        std::string body = textMessage(alice, bob, "race" + std::to_string(i)).toJson().dump();
        requests.emplace_back(body, alice.sign("POST", "/send", body));
    }
    std::vector<int> statusA(kRequests), statusB(kRequests);
    auto postAll = [&](unsigned short port, std::vector<int> &status) {
        for (int i = 0; i < kRequests; ++i) {
            const auto &[body, headers] = requests[static_cast<std::size_t>(i)];
            status[static_cast<std::size_t>(i)] = httpRequest(port, "POST", "/send", body, headers).status;
        }
    };
    std::thread onA(postAll, nodeA_->port(), std::ref(statusA));
    std::thread onB(postAll, nodeB_->port(), std::ref(statusB));
    onA.join();
    onB.join();
    for (std::size_t i = 0; i < kRequests; ++i) {
        std::multiset<int> answers{statusA[i], statusB[i]};
        EXPECT_EQ(answers, (std::multiset<int>{200, 401})) << "request " << i;
    }
}

// A requester's bundle fetches spend from one bucket whichever node they reach:
// 40 fetches, 20 on each node, against a bucket of 30.
TEST_F(ClusterTest, ALimitIsCountedAcrossNodes)
{
    Json bundle = {{"user_id", bob.userId}, {"identity_key", "ik"}, {"signed_pre_key", "spk"},
                   {"signed_pre_key_sig", "sig"}, {"one_time_pre_keys", Json::array()}};
    ASSERT_EQ(signedPost(nodeA_->port(), bob, "/prekey/upload", bundle).status, 200);
    int taken = 0;
    int refused = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 40; ++i) {
        auto result = signedGet(i % 2 ? nodeA_->port() : nodeB_->port(), alice, "/prekey/" + bob.userId);
        if (result.status == 200) {
            ++taken;
        } else {
            ASSERT_EQ(result.status, 429) << result.body;
            EXPECT_TRUE(result.headers.contains("Retry-After"));
            ++refused;
        }
    }
    // The bucket of 30 refills at one fetch every 2 seconds.
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const int refill = static_cast<int>(elapsed.count() / 2.0) + 1;
    EXPECT_GE(taken, 30);
    EXPECT_LE(taken, 30 + refill);
    EXPECT_EQ(taken + refused, 40);
}

TEST_F(ClusterTest, RedisAwayOnlyDelaysDelivery)
{
    auto bobOnA = WsClient::connect(nodeA_->port(), bob);
    waitForTheBus(*nodeB_, alice, bob, *bobOnA);
    redis_->stop();
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(send(*nodeB_, alice, bob, "down" + std::to_string(i)).status, 200);
    }
    redis_->start();
    // Their hints were lost: found by the sweep after node A is back on the bus.
    EXPECT_EQ(receive(*bobOnA, 5), ids("down", 5));
    // And hints flow again, once node B is back on the bus too.
    waitForTheBus(*nodeB_, alice, bob, *bobOnA);
    ASSERT_EQ(send(*nodeB_, alice, bob, "up").status, 200);
    EXPECT_EQ(receive(*bobOnA, 1), std::set<std::string>{"up"});
}

TEST_F(ClusterTest, MetricsShowTheServersConnectionsAndTheStoresRoundTrips)
{
    TempDir dir;
    const unsigned short metricsPort = freePort();
    RelayProcess node(dir.path(), meteredNodeArguments(metricsPort));
    // Scrapes until the exposition holds `line`, or the deadline passes; the last scrape.
    auto scrapeUntil = [&](const std::string &line) {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        std::string text = get(metricsPort, "/metrics").body;
        while (text.find(line) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            text = get(metricsPort, "/metrics").body;
        }
        return text;
    };
    std::string text = scrapeUntil("corvane_relay_redis_up 1\n");
    EXPECT_NE(text.find("corvane_relay_redis_up 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("corvane_relay_postgres_up{connection=\"store\"} 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("corvane_relay_postgres_up{connection=\"limits\"} 1\n"), std::string::npos) << text;

    ASSERT_EQ(send(node, alice, bob, "counted").status, 200);
    text = get(metricsPort, "/metrics").body;
    EXPECT_NE(text.find("corvane_relay_requests_total{route=\"/send\",status=\"200\"} 1\n"), std::string::npos);
    const auto at = text.find("\ncorvane_relay_postgres_round_trips_total ");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_GT(std::stod(text.substr(at + 42)), 0.0);

    redis_->stop();
    text = scrapeUntil("corvane_relay_redis_up 0\n");
    EXPECT_NE(text.find("corvane_relay_redis_up 0\n"), std::string::npos) << "Redis is away: " << text;
    redis_->start();
}

// A frame of up to 64 KiB, message or receipt, rides inside its hint: the
// node with the recipient's socket writes it without reading the store. A
// larger one is read from the store as before.
TEST_F(ClusterTest, ASmallFrameTravelsInItsHintAndIsDeliveredWithoutAReadOfTheStore)
{
    TempDir dir;
    const unsigned short metricsPort = freePort();
    RelayProcess nodeC(dir.path(), meteredNodeArguments(metricsPort));
    // The value of a counter or gauge without labels in node C's exposition.
    auto metric = [&](const std::string &name) {
        const std::string text = get(metricsPort, "/metrics").body;
        const auto at = text.find("\n" + name + " ");
        return at == std::string::npos ? -1.0 : std::stod(text.substr(at + name.size() + 2));
    };
    auto bobOnC = WsClient::connect(nodeC.port(), bob);
    auto aliceOnC = WsClient::connect(nodeC.port(), alice);
    waitForTheBus(*nodeA_, alice, bob, *bobOnC);
    // A scrape itself reads the queue's totals from the store: two scrapes
    // with nothing between them tell what one costs.
    const double scraped = metric("corvane_relay_postgres_round_trips_total");
    const double readsBefore = metric("corvane_relay_postgres_round_trips_total");
    const double perScrape = readsBefore - scraped;
    ASSERT_GT(scraped, 0.0);

    ASSERT_EQ(send(*nodeA_, alice, bob, "hinted").status, 200);
    EXPECT_EQ(receive(*bobOnC, 1), std::set<std::string>{"hinted"});
    EXPECT_EQ(metric("corvane_relay_frames_from_hints_total"), 1.0);
    EXPECT_EQ(metric("corvane_relay_postgres_round_trips_total"), readsBefore + 2 * perScrape)
        << "node C read the store";

    auto big = textMessage(alice, bob, "big");
    big.ciphertext.assign(80 * 1024, 0x41);
    ASSERT_EQ(signedPost(nodeA_->port(), alice, "/send", big.toJson()).status, 200);
    EXPECT_EQ(receive(*bobOnC, 1), std::set<std::string>{"big"});
    EXPECT_EQ(metric("corvane_relay_frames_from_hints_total"), 1.0);
    EXPECT_GT(metric("corvane_relay_postgres_round_trips_total"), readsBefore);

    // The receipt of an acknowledgement taken by node A reaches the sender's
    // socket on node C the same way; the store still drops the message.
    ASSERT_EQ(signedPost(nodeA_->port(), bob, "/ack",
                         Json{{"message_id", "hinted"}, {"receipt_type", "delivered"}, {"sender_pk", alice.userId}})
                  .status,
              200);
    std::optional<Json> receipt;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!receipt && std::chrono::steady_clock::now() < deadline) {
        auto frame = aliceOnC->next(std::chrono::seconds(30));
        ASSERT_TRUE(frame) << "no receipt came";
        if ((*frame)["type"] == "receipt") {
            receipt = frame;
        }
    }
    ASSERT_TRUE(receipt);
    EXPECT_EQ((*receipt)["message_id"], "hinted");
    EXPECT_EQ(metric("corvane_relay_frames_from_hints_total"), 2.0);
    bobOnC.reset();
    auto bobAgain = WsClient::connect(nodeB_->port(), bob);
    EXPECT_EQ(receive(*bobAgain, 1), std::set<std::string>{"big"}) << "only the unacknowledged frame is replayed";
}

TEST_F(ClusterTest, UsersOfAKilledNodeGetEverythingFromTheOther)
{
    auto bobOnA = WsClient::connect(nodeA_->port(), bob);
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(send(*nodeA_, alice, bob, "a" + std::to_string(i)).status, 200);
    }
    EXPECT_EQ(receive(*bobOnA, 10), ids("a", 10)); // read, never acknowledged
    nodeA_->kill();
    bobOnA.reset();
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(send(*nodeB_, alice, bob, "b" + std::to_string(i)).status, 200);
    }
    auto bobOnB = WsClient::connect(nodeB_->port(), bob);
    auto expected = ids("a", 10);
    expected.merge(ids("b", 5));
    EXPECT_EQ(receive(*bobOnB, 15), expected);
    EXPECT_EQ(nodeB_->terminate(), 0); // a node on the bus still stops cleanly
}

TEST_F(ClusterTest, DatabaseAwayIsAnsweredWith503UntilItIsBack)
{
    // Node B's first read after the cut may fail too, and then the periodic
    // sweep brings the frame: node B sweeps at its usual pace here.
    nodeB_.reset();
    nodeB_ = startNode(dirB_, 5);
    // The socket's replay of what is stored reads the store: a cut while it
    // is under way closes the socket (the client comes back and is replayed
    // then), so the cut waits until the replay is through.
    const std::string target = upgradeTarget(nodeB_->port(), bob) + "&caught_up=1";
    WsClient bobOnB(nodeB_->port(), target, bob.sign("GET", target, ""));
    auto caughtUp = bobOnB.next(kDeadline);
    ASSERT_TRUE(caughtUp);
    ASSERT_EQ((*caughtUp)["type"], "caught_up");
    {
        // Every connection to the store is cut, as a database restart would.
        // pg_terminate_backend only signals the server processes: until they
        // have gone, node A's next statement may still be served on its old
        // connection, so the test waits for them to be gone.
        pqxx::connection admin(store_.substr(std::string("postgres:").size()));
        pqxx::nontransaction tx(admin);
        std::string cut;
        for (const auto &row : tx.exec("SELECT pid FROM pg_stat_activity "
                                       "WHERE datname = current_database() AND pid <> pg_backend_pid()")) {
            cut += (cut.empty() ? "" : ",") + row[0].as<std::string>();
        }
        ASSERT_FALSE(cut.empty()) << "the nodes hold no connection to cut";
        tx.exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid IN (" + cut + ")");
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (tx.exec1("SELECT COUNT(*) FROM pg_stat_activity WHERE pid IN (" + cut + ")")[0].as<int>() > 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the cut connections stayed";
            std::this_thread::sleep_for(std::chrono::milliseconds(20)); // polling the server's own view
        }
    }
    EXPECT_EQ(send(*nodeA_, alice, bob, "m1").status, 503);
    ASSERT_EQ(statusOnceItIs(200, [&] { return send(*nodeA_, alice, bob, "m1").status; }), 200);
    EXPECT_EQ(receive(bobOnB, 1), std::set<std::string>{"m1"});
}

// A node that cannot reach PostgreSQL or Redis when it starts serves anyway:
// 503 for what needs the store, until the servers are back.
TEST_F(ClusterTest, ANodeStartedWithoutItsServersWaitsForThem)
{
    struct BringBack { // whatever the test's outcome, the next tests have their servers
        RedisServer &redis;
        ~BringBack()
        {
            if (PostgresServer::shared().pid() < 0) {
                PostgresServer::shared().start();
            }
            if (redis.pid() < 0) {
                redis.start();
            }
        }
    } bringBack{*redis_};
    PostgresServer::shared().stop();
    redis_->stop();

    TempDir dirC;
    RelayProcess nodeC(dirC.path(), {"--store", store_, "--bus", redis_->url()}); // throws if it exits
    EXPECT_EQ(send(nodeC, alice, bob, "early").status, 503);
    EXPECT_EQ(get(nodeC.port(), "/health").status, 503);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(send(nodeC, alice, bob, "early").status, 503);

    PostgresServer::shared().start();
    redis_->start();
    ASSERT_EQ(statusOnceItIs(200, [&] { return send(nodeC, alice, bob, "late").status; }), 200);
    // And it is on the bus: what is posted on it reaches a user on node A by
    // its hint (once node A, whose connections the restart cut, has its own back).
    ASSERT_EQ(statusOnceItIs(200,
                             [&] { return signedGet(nodeA_->port(), bob, "/prekey/status/" + bob.userId).status; }),
              200);
    auto bobOnA = WsClient::connect(nodeA_->port(), bob);
    EXPECT_EQ(receive(*bobOnA, 1), std::set<std::string>{"late"});
    waitForTheBus(nodeC, alice, bob, *bobOnA);
    ASSERT_EQ(send(nodeC, alice, bob, "hinted").status, 200);
    EXPECT_EQ(receive(*bobOnA, 1), std::set<std::string>{"hinted"});
}

} // namespace
} // namespace corvane::relay::test
