// Start-up, shutdown, release files, abuse limits and hostile input.
#include "RelayFixture.h"
#include "ReleaseTool.h"
#include "protocol/ReleaseManifest.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

namespace corvane::relay::test {
namespace {

namespace asio = boost::asio;

void writeFile(const std::filesystem::path &path, const std::string &content)
{
    // Writes the bytes exactly as given, replacing any file already at the path.
    std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string, so polling a log file that does not
    // exist yet simply finds nothing.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(RelayTest, MetricsAreServedOnlyWhereTheOperatorSays)
{
    // Checked before the restart, so the relay is still running without --metrics-bind.
    EXPECT_EQ(get(port(), "/metrics").status, 404) << "the public port serves no metrics";

    const unsigned short metricsPort = freePort();
    startRelay({"--metrics-bind", "127.0.0.1:" + std::to_string(metricsPort)});
    TestUser alice = TestUser::make();
    TestUser bob = TestUser::make();
    registerIdentity(port(), alice);
    registerIdentity(port(), bob);
    auto socket = WsClient::connect(port(), bob);
    ASSERT_EQ(sendText(alice, bob, "m1").status, 200);
    // Bob takes the message, which makes frames_delivered_total 1. The acknowledgement then queues
    // a receipt for alice.
    ASSERT_TRUE(socket->next());
    ASSERT_EQ(sendAck(bob, "m1", alice).status, 200);
    // A 404 on an identity path, used to show the route label keeps the path template and not the
    // id.
    EXPECT_EQ(get(port(), "/identity/" + std::string(8, 'f')).status, 404);

    auto scraped = get(metricsPort, "/metrics");
    ASSERT_EQ(scraped.status, 200);
    EXPECT_NE(scraped.headers["Content-Type"].find("text/plain; version=0.0.4"), std::string::npos);
    const std::string &text = scraped.body;
    for (const char *expected : {
             "corvane_relay_requests_total{route=\"/send\",status=\"200\"} 1\n",
             "corvane_relay_requests_total{route=\"/ack\",status=\"200\"} 1\n",
             "corvane_relay_requests_total{route=\"/ws\",status=\"101\"} 1\n",
             // The id in the path is not a label value: clients cannot add series.
             "corvane_relay_requests_total{route=\"/identity/{id}\",status=\"404\"} 1\n",
             "corvane_relay_frames_stored_total 2\n", // the message and its receipt
             "corvane_relay_frames_delivered_total 1\n",
             "corvane_relay_queue_frames 1\n", // the receipt, for alice who is away
             "corvane_relay_sockets_open 1\n",
             "corvane_relay_limits_hit_total{limit=\"requests\"} 0\n",
         }) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << " missing from:\n" << text;
    }
    // The 8-character id sent at the identity path must not appear anywhere, not even as a label.
    EXPECT_EQ(text.find("ffffffff"), std::string::npos);
    EXPECT_NE(text.find("corvane_relay_commit_batch_size_bucket{le=\"+Inf\"}"), std::string::npos);
    EXPECT_NE(text.find("corvane_relay_commit_batch_seconds_count"), std::string::npos);
    EXPECT_EQ(text.find("corvane_relay_postgres_up"), std::string::npos) << "no database server on SQLite";
    // Every line is a comment or one sample: name, optional labels, a number.
    const std::regex sampleLine(R"(^[a-z_]+(\{[a-z_]+="[^"]*"(,[a-z_]+="[^"]*")*\})? [-+0-9.e]+(Inf)?$)");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(line.starts_with("# HELP ") || line.starts_with("# TYPE ") || std::regex_match(line, sampleLine))
            << line;
    }
    // The metrics listener answers only /metrics.
    EXPECT_EQ(get(metricsPort, "/other").status, 404);
}

TEST_F(RelayTest, TextFromARequestCannotForgeLogLines)
{
    const auto logFile = dir_.path() / "relay.log";
    relay_.reset();
    // Restarted on a data subdirectory at info level with a log file, so the group creation writes
    // its "created by" line.
    relay_ = std::make_unique<RelayProcess>(dir_.path() / "data", std::vector<std::string>{"--log-level", "info"}, 0,
                                            logFile);
    TestUser alice = TestUser::make();
    registerIdentity(port(), alice);
    const std::string forged = "[2026-01-01 00:00:00.000] [corvane-relay] [critical] forged";
    // The group id carries a newline, a line shaped like a log entry, a CR LF pair and 500 padding
    // bytes. Together they test escaping, CR removal and truncation below 400 characters per line.
    const std::string groupId = "g\n" + forged + "\r\n" + std::string(500, 'x');
    auto created = signedPost(port(), alice, "/group/create", {{"group_id", groupId}, {"creator_user_id", alice.userId}});
    ASSERT_EQ(created.status, 200) << created.body;

    std::string log;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 20 ms for up to 10 s, because the line may reach the file after the HTTP answer
    // has arrived.
    while (log.find("created by") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // polling the file
        log = readFile(logFile);
    }
    ASSERT_NE(log.find("created by"), std::string::npos) << log;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_FALSE(line.starts_with(forged)) << "a request wrote a log line of its own";
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
        EXPECT_LT(line.size(), 400u) << "an outside value flooded the log";
    }
    // The newline in the id appears in the log as a backslash followed by n.
    EXPECT_NE(log.find("group g\\n[2026-01-01"), std::string::npos) << "the id is shown escaped: " << log;
}

TEST_F(RelayTest, AnnouncesItselfAnswersHealthAndStopsOnSigterm)
{
    EXPECT_EQ(relay_->readyLine(), "corvane-relay listening on 127.0.0.1:" + std::to_string(port()) + "\n");
    auto health = get(port(), "/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"status":"ok"})");

    // Connections still open at shutdown: a WebSocket and a half-sent request.
    TestUser user = TestUser::make();
    registerIdentity(port(), user);
    auto socket = WsClient::connect(port(), user);
    asio::io_context io;
    asio::ip::tcp::socket pending(io);
    pending.connect({asio::ip::make_address("127.0.0.1"), port()});
    // The headers announce a 10-byte body but only one byte follows, so this request is still
    // half-sent when the relay is told to stop.
    asio::write(pending, asio::buffer(std::string("POST /send HTTP/1.1\r\nContent-Length: 10\r\n\r\n{")));
    EXPECT_EQ(get(port(), "/health").status, 200);
    // Despite the open WebSocket and the unfinished request, the relay must exit with status 0.
    EXPECT_EQ(relay_->terminate(), 0);
}

TEST_F(RelayTest, ServesTheNewestWellFormedSignedRelease)
{
    // With no releases directory configured, /version reports "none" and there is nothing to
    // download.
    EXPECT_EQ(get(port(), "/version").body, R"({"status":"none"})");
    EXPECT_EQ(get(port(), "/download/latest").status, 404);

    auto releases = dir_.path() / "releases";
    auto key = dir_.path() / "release.key";
    // Writes the signing key to `key` and returns the public key as hex, which is used to verify
    // the offered manifest.
    const std::string publicKey = release::generateKeys(key);
    auto publishArchive = [&](const std::string &version, const std::string &content) {
        auto archive = dir_.path() / ("input-" + version + ".zip");
        writeFile(archive, content);
        return release::signRelease(key, version, "Faster sync", archive, releases);
    };
    publishArchive("1.9.0", "old");
    // 1.10.0 must beat 1.9.0. As plain text "1.10.0" sorts before "1.9.0", so versions have to be
    // compared part by part as numbers.
    auto newest = publishArchive("1.10.0", "PK-new-archive");
    // Newer, but not offered: a manifest without its signature, a manifest
    // naming another version than its file, and one whose archive has another size.
    auto unsigned_ = publishArchive("2.0.0", "unsigned");
    auto manifest = Json::parse(readFile(unsigned_));
    manifest.erase("signature");
    writeFile(unsigned_, manifest.dump());
    // A valid signed manifest copied under the 3.0.0 file name, so the version inside it differs
    // from the one in its name.
    std::filesystem::copy_file(newest, releases / "corvane-3.0.0.json");
    writeFile(releases / "corvane-3.0.0.zip", "PK-new-archive");
    publishArchive("4.0.0", "four");
    // The archive is overwritten after signing, so its size no longer matches the 4.0.0 manifest.
    writeFile(releases / "corvane-4.0.0.zip", "four, grown");
    writeFile(releases / "corvane-5.0.0.zip", "an archive without a manifest");
    startRelay({"--releases-dir", releases.string()});

    auto answer = get(port(), "/version").json();
    EXPECT_EQ(answer["status"], "ok");
    EXPECT_EQ(answer["version"], "1.10.0");
    EXPECT_EQ(answer["changelog"], "Faster sync");
    // 14 is the length of "PK-new-archive", the archive that 1.10.0 was signed with.
    EXPECT_EQ(answer["file_size"], 14);
    // The answer carries the manifest as signed: the signature checks out.
    auto offered = protocol::VersionAnswer::fromJson(answer);
    ASSERT_TRUE(offered.release);
    EXPECT_TRUE(offered.release->verify(protocol::hexToBytes(publicKey)));
    // The manifest in the answer equals the file that signRelease wrote, field for field.
    EXPECT_EQ(offered.release->toJson(), Json::parse(readFile(newest)));

    auto download = get(port(), "/download/latest");
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.body, "PK-new-archive");
    EXPECT_EQ(download.headers["Content-Length"], "14");
    // Only the archive is served, not a separate signature file.
    EXPECT_EQ(get(port(), "/download/latest.sig").status, 404);
}

TEST_F(RelayTest, EnforcesTheAbuseLimits)
{
    // At most 3 queued frames per recipient and a bucket of 5 sends per sender, refilling at 0.01
    // so slowly that no send comes back during the test.
    startRelay({"--max-stored-frames", "3", "--send-burst", "5", "--send-rate", "0.01"});
    TestUser alice = TestUser::make();
    TestUser bob = TestUser::make();
    TestUser carol = TestUser::make();
    for (const auto *user : {&alice, &bob, &carol}) {
        registerIdentity(port(), *user);
    }

    // Bob holds at most 3 undelivered frames.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(sendText(alice, bob, "m" + std::to_string(i)).status, 200);
    }
    // Alice's fourth send is refused for bob's full queue, and it still takes a token from her
    // bucket.
    auto full = sendText(alice, bob, "m3");
    EXPECT_EQ(full.status, 429);
    EXPECT_FALSE(full.headers["Retry-After"].empty());
    EXPECT_EQ(full.json()["status"], "error");
    // An acknowledged message makes room for one more.
    ASSERT_EQ(sendAck(bob, "m0", alice).status, 200);
    // Carol's k1 takes the slot freed by the acknowledgement. k2 finds the queue full again.
    EXPECT_EQ(sendText(carol, bob, "k1").status, 200);
    EXPECT_EQ(sendText(carol, bob, "k2").status, 429);

    // Alice's bucket held 5 sends and she has used 4; then she must wait. Others are not affected.
    EXPECT_EQ(sendText(alice, carol, "c1").status, 200);
    auto limited = sendText(alice, carol, "c2");
    EXPECT_EQ(limited.status, 429);
    EXPECT_GE(std::stoi(limited.headers["Retry-After"]), 1);
    // Carol has her own bucket, so she is unaffected by alice's.
    EXPECT_EQ(sendText(carol, alice, "r1").status, 200);

    // Body limit (512 KiB by default).
    Json huge = textMessage(alice, carol, "big").toJson();
    huge["ciphertext"] = Json::array();
    for (int i = 0; i < 200000; ++i) {
        huge["ciphertext"].push_back(255);
    }
    EXPECT_EQ(signedPost(port(), carol, "/send", huge).status, 413);
    EXPECT_EQ(get(port(), "/health").status, 200);
}

// The byte quota: the undelivered frames' bytes per recipient, freed by acknowledgements.
TEST_F(RelayTest, TheByteQuotaHoldsWhatARecipientHasNotTaken)
{
    // With frames of about 150 bytes, roughly six fit in 1000 bytes, so the bounds of 2 and 9
    // allow for frames of another size.
    startRelay({"--max-stored-bytes", "1000"}); // a few text frames of about 150 bytes
    TestUser alice = TestUser::make();
    TestUser bob = TestUser::make();
    TestUser carol = TestUser::make();
    for (const auto *user : {&alice, &bob, &carol}) {
        registerIdentity(port(), *user);
    }

    int stored = 0;
    HttpResult full;
    // Sends up to 20 frames and stops at the first refusal, leaving `stored` as the number
    // accepted.
    for (; stored < 20; ++stored) {
        full = sendText(alice, bob, "m" + std::to_string(stored));
        if (full.status != 200) {
            break;
        }
    }
    ASSERT_EQ(full.status, 429) << full.body;
    EXPECT_FALSE(full.headers["Retry-After"].empty());
    ASSERT_GE(stored, 2) << "the quota refused frames well inside it";
    EXPECT_LE(stored, 9) << "the quota let more than 1000 bytes in";
    EXPECT_EQ(sendText(carol, bob, "k0").status, 429) << "the quota is the recipient's, whoever sends";
    EXPECT_EQ(sendText(alice, carol, "c0").status, 200) << "another recipient is not affected";

    // An acknowledged frame gives its bytes back, for about one frame.
    ASSERT_EQ(sendAck(bob, "m0", alice).status, 200);
    // Removing m0 frees about one frame's bytes, so k1 fits and k2 does not.
    EXPECT_EQ(sendText(carol, bob, "k1").status, 200);
    EXPECT_EQ(sendText(carol, bob, "k2").status, 429);
}

TEST_F(RelayTest, HostileInputGetsAnErrorAndTheRelayKeepsServing)
{
    TestUser legacy = TestUser::make();
    // Registers through the legacy /register form, so that legacy-form send bodies have a known
    // recipient.
    ASSERT_EQ(post(port(), "/register", {{"user_id", legacy.userId}, {"public_key", legacy.x25519}}).status, 200);
    // Builds a valid legacy send body, then replaces one field through a JSON merge patch so that
    // only that field is malformed.
    auto legacyBody = [&](Json patch) {
        Json body = {{"to", legacy.userId}, {"id", "x"}, {"sender_pk", legacy.x25519}, {"nonce", ""}, {"ciphertext", ""}};
        body.merge_patch(patch);
        return body.dump();
    };

    // Each case gives a method, a target, a body and the expected status. Every error answer must
    // also be JSON with status "error" and a string error.
    struct Case {
        const char *method;
        const char *target;
        std::string body;
        int status;
    } cases[] = {
        {"POST", "/send", "{not json", 400},
        {"POST", "/send", "[1,2,3]", 400},
        {"POST", "/send", "", 400},
        {"POST", "/send", R"({"type":"Message","id":"x"})", 400},
        {"POST", "/send", R"({"type":"Bogus","to":"x"})", 400},
        {"POST", "/send", legacyBody({{"to", 12}}), 400},
        {"POST", "/send", legacyBody({{"id", Json::array()}}), 400},
        {"POST", "/send", legacyBody({{"ciphertext", Json::object()}}), 400},
        {"POST", "/send", R"({"type":"Message","id":"x","to":"y","from_sealed_cert":[300],"ciphertext":[],"nonce":[],"message_number":0})", 400},
        {"POST", "/ack", R"({"message_id":1})", 400},
        {"POST", "/prekey/upload", R"({"user_id":null})", 400},
        {"POST", "/group/create", R"({"group_id":"","creator_user_id":"u"})", 400},
        {"POST", "/register/identity", R"({"user_id":"a","x25519_public_key":"b","ed25519_public_key":"c"})", 400},
        {"GET", "/nowhere", "", 404},
        {"GET", "/identity/", "", 404},
        {"GET", "/identity/a/b", "", 404},
        {"DELETE", "/send", "", 405},
        {"GET", "/send", "", 405},
        {"POST", "/health", "", 405},
        {"GET", "/ws?user_id=abc", "", 426},
    };
    for (const auto &c : cases) {
        auto result = httpRequest(port(), c.method, c.target, c.body);
        EXPECT_EQ(result.status, c.status) << c.method << " " << c.target << " " << c.body << " -> " << result.body;
        auto json = result.json();
        EXPECT_EQ(json["status"], "error") << result.body;
        EXPECT_TRUE(json["error"].is_string()) << result.body;
    }

    // Garbage and oversized requests at the protocol level.
    EXPECT_NE(rawExchange(port(), "\x16\x03\x01 definitely not http\r\n\r\n").find("400"), std::string::npos);
    // One 64 KiB header line must be refused with 431.
    EXPECT_NE(rawExchange(port(), "GET / HTTP/1.1\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n").find("431"),
              std::string::npos);
    // A declared length this large is refused with 413 before any body is read.
    EXPECT_NE(rawExchange(port(), "POST /send HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n").find("413"),
              std::string::npos);
    // The answer is ignored. What matters is that the requests after this truncated body are still
    // served.
    rawExchange(port(), "POST /send HTTP/1.1\r\nContent-Length: 10\r\n\r\n{\"a\""); // cut short
    // A WebSocket upgrade to any path but the relay's own is refused with 404.
    EXPECT_EQ(upgradeStatus(port(), "/elsewhere"), 404);
    EXPECT_EQ(upgradeStatus(port(), "/echo"), 404) << "the echo endpoint is for benchmarks only";

    // A half-open connection does not hold the others up.
    TestUser idleUser = TestUser::make();
    registerIdentity(port(), idleUser);
    // This socket stays open and idle while /health is asked, so the health answer must not wait
    // on it.
    auto idle = WsClient::connect(port(), idleUser);
    auto health = get(port(), "/health");
    EXPECT_EQ(health.status, 200);
}

} // namespace
} // namespace corvane::relay::test
