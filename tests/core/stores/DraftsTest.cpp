// Each chat's unsent text, kept across restarts and sealed on disk.
#include "StoreTestSupport.h"

#include "storage/Profile.h"
#include "storage/SecureStorage.h"
#include "storage/StorageKeyProvider.h"
#include "stores/Drafts.h"

#include <QTemporaryDir>

namespace corvane::testing {
namespace {

// Each call opens a new SecureStorage over the same temporary directory, so two calls behave like
// two runs of the program.
class DraftsTest : public ::testing::Test {
protected:
    std::unique_ptr<SecureStorage> secure()
    {
        const Profile profile = Profile::inDirectory(dir.path());
        return std::make_unique<SecureStorage>(profile, std::make_unique<KeyFileKeyProvider>(profile.storageKeyPath()));
    }
    QTemporaryDir dir;
};

TEST_F(DraftsTest, KeptPerChatAcrossARestartAndNeverInTheClear)
{
    {
        // The inner block destroys this store and its Drafts before the second run opens the file.
        auto store = secure();
        Drafts drafts(*store);
        waitLoaded(drafts);
        drafts.setText(QStringLiteral("chat-a"), QStringLiteral("half a secret thought"));
        drafts.setText(QStringLiteral("chat-b"), QStringLiteral("to go"));
        // Whitespace-only text removes chat-b's earlier draft instead of storing it, so chat-b
        // reads back as empty after the restart.
        drafts.setText(QStringLiteral("chat-b"), QStringLiteral("  ")); // blank: dropped
        // Awaiting flush makes sure the write has reached the file before its raw bytes are
        // searched.
        QCoro::waitFor(drafts.flush());
        // A plain word from the draft must not appear anywhere in the raw file bytes.
        EXPECT_FALSE(readAll(store->filePath()).contains("secret")) << "sealed like the keys";
    }
    auto store = secure();
    Drafts drafts(*store);
    waitLoaded(drafts);
    EXPECT_EQ(drafts.text(QStringLiteral("chat-a")), QStringLiteral("half a secret thought"));
    EXPECT_EQ(drafts.text(QStringLiteral("chat-b")), QString());
}

TEST_F(DraftsTest, ADraftTypedBeforeTheLoadEndsKeepsTheStoredOthers)
{
    {
        auto store = secure();
        Drafts drafts(*store);
        waitLoaded(drafts);
        drafts.setText(QStringLiteral("old"), QStringLiteral("stored before"));
        QCoro::waitFor(drafts.flush());
    }
    auto store = secure();
    Drafts drafts(*store);
    drafts.setText(QStringLiteral("new"), QStringLiteral("typed at once")); // before the event loop turns
    // The flush runs while the load is still pending. It has to merge with the stored drafts
    // rather than write a file holding only "new".
    QCoro::waitFor(drafts.flush());
    // A second Drafts on the same store loads what the flush just wrote.
    Drafts again(*store);
    waitLoaded(again);
    EXPECT_EQ(again.text(QStringLiteral("old")), QStringLiteral("stored before"));
    EXPECT_EQ(again.text(QStringLiteral("new")), QStringLiteral("typed at once"));
}

} // namespace
} // namespace corvane::testing
