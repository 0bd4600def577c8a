// Clients that misbehave on purpose: replays, sockets that never read,
// floods from fresh keys, a relay whose disk fills up.
#include "RelayFixture.h"
#include "protocol/RequestSignature.h"

#include <atomic>
#include <fstream>
#include <thread>

#include <sys/mount.h>
#include <unistd.h>

namespace corvane::relay::test {
namespace {

// A legacy-form post whose ciphertext is `bytes` characters long.
Json bulkyPost(const TestUser &from, const TestUser &to, const std::string &id, std::size_t bytes)
{
    return {{"to", to.userId}, {"id", id}, {"sender_pk", from.x25519}, {"nonce", ""},
            {"ciphertext", std::string(bytes, 'a')}};
}

// A figure of the relay's memory in bytes from /proc: "VmHWM:" (peak
// resident), "VmRSS:" (resident now).
std::size_t memoryFigure(pid_t pid, std::string_view field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) {
            return std::stoull(line.substr(field.size())) * 1024;
        }
    }
    return 0;
}

std::size_t peakMemory(pid_t pid)
{
    return memoryFigure(pid, "VmHWM:");
}

std::size_t residentMemory(pid_t pid)
{
    return memoryFigure(pid, "VmRSS:");
}

double mebibytes(std::size_t bytes)
{
    return static_cast<double>(bytes) / (1 << 20);
}

// Under ThreadSanitizer the relay's resident memory holds the sanitizer's
// shadow of every byte it touched as well, so its figure says nothing about
// the relay's own bound; the uninstrumented build checks that.
#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

class HostileClientTest : public RelayTest {
protected:
    void SetUp() override
    {
        RelayTest::SetUp();
        registerIdentity(port(), alice);
        registerIdentity(port(), bob);
    }
    // A socket of bob's that reads gets every frame "<prefix>0" … in order.
    void expectBobGetsEverything(const std::string &prefix, int frames)
    {
        auto reader = WsClient::connect(port(), bob);
        for (int i = 0; i < frames; ++i) {
            auto frame = reader->next();
            ASSERT_TRUE(frame) << "frame " << i << " missing";
            EXPECT_EQ((*frame)["id"], prefix + std::to_string(i));
        }
    }

    TestUser alice = TestUser::make();
    TestUser bob = TestUser::make();
};

TEST_F(HostileClientTest, ASignedRequestIsAcceptedOnce)
{
    ASSERT_EQ(sendText(alice, bob, "m1").status, 200);
    const std::string ack = Json{{"message_id", "m1"}, {"receipt_type", "delivered"}, {"sender_pk", alice.userId}}.dump();
    const Headers recorded = bob.sign("POST", "/ack", ack);
    EXPECT_EQ(httpRequest(port(), "POST", "/ack", ack, recorded).status, 200);
    auto replayed = httpRequest(port(), "POST", "/ack", ack, recorded);
    EXPECT_EQ(replayed.status, 401) << replayed.body;
    EXPECT_FALSE(replayed.headers["Date"].empty()) << "a refusal tells the relay's time";
    // The same text with the signature's hex in capitals is the same signature.
    Headers shouted = recorded;
    auto &signature = shouted[std::string(protocol::kSignatureHeader)];
    std::transform(signature.begin(), signature.end(), signature.begin(), ::toupper);
    EXPECT_EQ(httpRequest(port(), "POST", "/ack", ack, shouted).status, 401);

    // A recorded upgrade: its challenge is used up.
    const std::string target = upgradeTarget(port(), bob);
    const Headers upgrade = bob.sign("GET", target, "");
    EXPECT_EQ(upgradeStatus(port(), target, upgrade), 0);
    EXPECT_EQ(upgradeStatus(port(), target, upgrade), 401);
    const Headers resigned = bob.sign("GET", target, "");
    EXPECT_EQ(upgradeStatus(port(), target, resigned), 401) << "a challenge serves one upgrade";
    EXPECT_EQ(upgradeStatus(port(), "/ws?user_id=" + bob.userId + "&challenge=" + std::string(64, '0'),
                            bob.sign("GET", "/ws?user_id=" + bob.userId + "&challenge=" + std::string(64, '0'), "")),
              401)
        << "a challenge the relay never issued";
}

TEST_F(HostileClientTest, ASocketThatNeverReadsIsCutOffAndLosesNothing)
{
    constexpr int kFrames = 200;
    constexpr std::size_t kFrameBytes = 200 * 1024;
    constexpr std::size_t kSocketBudget = 4 * 1024 * 1024;
    startRelay({"--send-burst", "1000", "--max-socket-bytes", std::to_string(kSocketBudget), "--write-timeout", "5"});

    auto stalled = WsClient::connect(port(), bob); // never read while the posts go in
    for (int i = 0; i < kFrames; ++i) {
        auto result = signedPost(port(), alice, "/send", bulkyPost(alice, bob, "b" + std::to_string(i), kFrameBytes));
        ASSERT_EQ(result.status, 200) << i << ": " << result.body;
    }
    // 40 MB went to a client that took none of it: the relay held a bounded
    // share of it (the socket's budget, the storage's cache) and let the socket go.
    const std::size_t peak = peakMemory(relay_->pid());
    std::printf("relay peak memory with a stalled socket: %.1f MiB\n", static_cast<double>(peak) / (1 << 20));
    if (!kUnderThreadSanitizer) {
        EXPECT_LT(peak, std::size_t{160} << 20);
    }
    int taken = 0;
    while (stalled->next(std::chrono::seconds(10))) {
        ++taken;
    }
    EXPECT_LT(taken, kFrames) << "the stalled socket was not cut off";
    expectBobGetsEverything("b", kFrames);
}

TEST_F(HostileClientTest, ReplaysToSocketsThatNeverReadStayInTheirBudgetAndAreFreedOnClose)
{
    // Eight sockets of one user that read one frame each and then nothing,
    // while a backlog of 24 MB of large frames waits to be replayed to each.
    constexpr int kFrames = 120;
    constexpr std::size_t kFrameBytes = 200 * 1024;
    constexpr std::size_t kReplayBudget = 8 * 1024 * 1024;
    startRelay({"--send-burst", "1000", "--max-socket-bytes", std::to_string(4 * 1024 * 1024), "--max-replay-bytes",
                std::to_string(kReplayBudget), "--write-timeout", "120"});
    for (int i = 0; i < kFrames; ++i) {
        auto result = signedPost(port(), alice, "/send", bulkyPost(alice, bob, "r" + std::to_string(i), kFrameBytes));
        ASSERT_EQ(result.status, 200) << i << ": " << result.body;
    }
    const std::size_t before = residentMemory(relay_->pid());
    const std::size_t peakBefore = peakMemory(relay_->pid());

    std::vector<std::unique_ptr<WsClient>> stalled;
    for (int i = 0; i < 8; ++i) {
        stalled.push_back(WsClient::connect(port(), bob));
        auto first = stalled.back()->next(std::chrono::seconds(30));
        ASSERT_TRUE(first) << "socket " << i << " got nothing";
    }
    // Every replay has read its first page by now; each holds at most its
    // share of the relay's replay budget, not pages of 128 frames.
    const std::size_t during = residentMemory(relay_->pid());
    stalled.clear();

    // Closed: what the replays held goes back.
    const std::size_t allowance = before + (16u << 20);
    std::size_t after = residentMemory(relay_->pid());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (after > allowance && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // polling /proc, not waiting for time to pass
        after = residentMemory(relay_->pid());
    }
    const std::size_t peak = peakMemory(relay_->pid());
    std::printf("relay memory: %.1f MiB before the sockets, %.1f MiB with them, %.1f MiB after, peak %.1f MiB\n",
                mebibytes(before), mebibytes(during), mebibytes(after), mebibytes(peak));
    if (!kUnderThreadSanitizer) {
        EXPECT_LT(peak, std::max(before, peakBefore) + kReplayBudget + 8 * kFrameBytes + (24u << 20))
            << "the replays held more than the relay's budget";
        EXPECT_LE(after, allowance) << "memory stayed after the sockets closed";
    }
    // The backlog is all there for a socket that reads.
    expectBobGetsEverything("r", kFrames);
}

TEST_F(HostileClientTest, AFloodFromFreshKeysLeavesAPairOfUsersTalking)
{
    // Bundle fetches refill so slowly that a loaded machine cannot make room for one.
    startRelay({"--registrations-per-minute", "10", "--bundle-fetch-rate", "0.001"});
    registerIdentity(port(), alice);
    registerIdentity(port(), bob);
    auto bobSocket = WsClient::connect(port(), bob);

    std::atomic<int> limited{0};
    std::atomic<int> refused{0};
    const auto floodStart = std::chrono::steady_clock::now();
    std::thread flood([&] {
        for (int i = 0; i < 40; ++i) {
            TestUser fresh = TestUser::make();
            Json body = {{"user_id", fresh.userId}, {"x25519_public_key", fresh.x25519},
                         {"ed25519_public_key", fresh.ed25519}};
            auto result = signedPost(port(), fresh, "/register/identity", body);
            if (result.status == 429 && !result.headers["Retry-After"].empty()) {
                ++limited;
                // Refused registration: the id may do nothing at all.
                if (signedPost(port(), fresh, "/send", textMessage(fresh, bob, "spam").toJson()).status == 403) {
                    ++refused;
                }
            }
            signedGet(port(), fresh, "/prekey/" + bob.userId);
        }
    });
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(sendText(alice, bob, "p" + std::to_string(i)).status, 200);
        auto frame = bobSocket->next();
        ASSERT_TRUE(frame);
        EXPECT_EQ((*frame)["id"], "p" + std::to_string(i));
        ASSERT_EQ(sendAck(bob, "p" + std::to_string(i), alice).status, 200);
    }
    flood.join();
    // Ten a minute: the bucket of ten (alice and bob were new users before
    // the restart), plus what refilled while the flood ran, slowly on a
    // loaded machine.
    const auto floodSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - floodStart).count();
    const int refilled = static_cast<int>(floodSeconds / 6) + 1;
    EXPECT_GE(limited.load(), 40 - 10 - refilled) << "the flood took " << floodSeconds << " s";
    EXPECT_GT(limited.load(), 0);
    EXPECT_EQ(refused.load(), limited.load());

    // Fetching bundles (each takes a one-time pre-key) has a pace of its own.
    int fetchLimited = 0;
    const std::string bundle = "/prekey/" + bob.userId;
    for (int i = 0; i < 40; ++i) {
        fetchLimited += signedGet(port(), alice, bundle).status == 429;
    }
    EXPECT_GT(fetchLimited, 0);
}

// A small volume of its own for the relay's data, which the test can fill.
class TinyVolume {
public:
    explicit TinyVolume(const std::filesystem::path &dir) : dir_(dir)
    {
        std::filesystem::create_directories(dir_);
        mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=3m") == 0;
    }
    ~TinyVolume()
    {
        if (mounted_) {
            ::umount2(dir_.c_str(), MNT_DETACH);
        }
    }
    bool mounted() const { return mounted_; }

private:
    std::filesystem::path dir_;
    bool mounted_ = false;
};

TEST_F(HostileClientTest, AFullDiskIsAnsweredAndServingGoesOn)
{
    TinyVolume volume(dir_.path() / "tiny");
    if (!volume.mounted()) {
        GTEST_SKIP() << "mounting a small volume needs root";
    }
    const auto data = dir_.path() / "tiny" / "data";
    const auto ballast = dir_.path() / "tiny" / "ballast";
    std::ofstream(ballast, std::ios::binary) << std::string(1024 * 1024, 'x');
    relay_.reset();
    relay_ = std::make_unique<RelayProcess>(data, std::vector<std::string>{"--send-burst", "1000"});
    registerIdentity(port(), alice);
    registerIdentity(port(), bob);

    std::vector<std::string> stored;
    HttpResult refusal;
    for (int i = 0; i < 60 && refusal.status == 0; ++i) {
        const std::string id = "d" + std::to_string(i);
        auto result = signedPost(port(), alice, "/send", bulkyPost(alice, bob, id, 100 * 1024));
        if (result.status == 200) {
            stored.push_back(id);
        } else {
            refusal = result;
        }
    }
    ASSERT_EQ(refusal.status, 507) << refusal.body;
    EXPECT_FALSE(refusal.headers["Retry-After"].empty());
    EXPECT_FALSE(stored.empty());
    EXPECT_EQ(get(port(), "/health").status, 200) << "the relay died when its disk filled";

    // Everything answered before the disk filled is delivered.
    {
        auto socket = WsClient::connect(port(), bob);
        for (const auto &id : stored) {
            auto frame = socket->next();
            ASSERT_TRUE(frame) << id;
            EXPECT_EQ((*frame)["id"], id);
        }
    }
    // Room again: posts are taken without a restart.
    std::filesystem::remove(ballast);
    auto again = signedPost(port(), alice, "/send", bulkyPost(alice, bob, "after", 100 * 1024));
    EXPECT_EQ(again.status, 200) << again.body;
    relay_.reset();
}

} // namespace
} // namespace corvane::relay::test
