// The relay's files on disk follow its queue: they grow with what is stored
// and shrink again once it is delivered.
#include "RelayFixture.h"

#include <thread>

namespace corvane::relay::test {
namespace {

class DiskUseTest : public RelayTest {
protected:
    std::uintmax_t fileSize(const char *name) const
    {
        std::error_code ec;
        const auto size = std::filesystem::file_size(dir_.path() / name, ec);
        return ec ? 0 : size;
    }
    std::uintmax_t diskUse() const { return fileSize("relay.db") + fileSize("relay.db-wal"); }

    TestUser alice = TestUser::make();
    TestUser bob = TestUser::make();
};

TEST_F(DiskUseTest, TheLogStaysBoundedAndDiskReturnsOnceTheQueueDrains)
{
    constexpr std::uintmax_t kWalLimit = 1024 * 1024;
    constexpr int kFrames = 150;
    constexpr int kKept = 10; // left undelivered
    startRelay({"--send-burst", "1000", "--wal-limit", std::to_string(kWalLimit)});
    registerIdentity(port(), alice);
    registerIdentity(port(), bob);

    std::uintmax_t largestLog = 0;
    for (int i = 0; i < kFrames; ++i) {
        Json body = {{"to", bob.userId}, {"id", "w" + std::to_string(i)}, {"sender_pk", alice.x25519}, {"nonce", ""},
                     {"ciphertext", std::string(20 * 1024, 'c')}};
        ASSERT_EQ(signedPost(port(), alice, "/send", body).status, 200) << i;
        largestLog = std::max(largestLog, fileSize("relay.db-wal"));
    }
    const std::uintmax_t filled = diskUse();
    // One post's commit may take the log past the limit before it is cut back.
    EXPECT_LE(largestLog, kWalLimit + 256 * 1024) << "the log outgrew its limit";

    auto socket = WsClient::connect(port(), bob);
    std::size_t live = 0;
    for (int i = 0; i < kFrames; ++i) {
        auto frame = socket->next();
        ASSERT_TRUE(frame) << "frame " << i << " missing";
        if (i < kFrames - kKept) {
            ASSERT_EQ(sendAck(bob, (*frame)["id"].get<std::string>(), alice).status, 200);
        } else {
            live += frame->dump().size();
        }
    }
    // Idle again: the log is cut back and the freed pages handed back. What
    // stays besides the live frames is the schema, the users and the records
    // of who sent what (about 100 bytes a message).
    const std::uintmax_t bound = 2 * live + 256 * 1024;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (diskUse() > bound && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // polling the files
    }
    std::printf("disk use: %ju KiB with %d frames queued, %ju KiB with %d (%zu KiB live)\n", filled / 1024, kFrames,
                diskUse() / 1024, kKept, live / 1024);
    EXPECT_LE(diskUse(), bound);
    EXPECT_GT(filled, 2 * bound) << "the queue never took up room: the test shows nothing";

    // What was kept is still there.
    socket.reset();
    auto again = WsClient::connect(port(), bob);
    for (int i = kFrames - kKept; i < kFrames; ++i) {
        auto frame = again->next();
        ASSERT_TRUE(frame) << "frame " << i << " missing";
        EXPECT_EQ((*frame)["id"], "w" + std::to_string(i));
    }
}

} // namespace
} // namespace corvane::relay::test
