/*
 * Checks the storage key kept in a desktop secret service: a provider makes the key once and hands
 * back the same key to a later provider of the same names, forgetting it leads to a different key,
 * and a secure storage opened on a profile writes no key file. Each case skips unless the
 * environment variable is set and a probe fetch with the default names finds a key.
 */
#include "storage/Profile.h"
#include "storage/SecureStorage.h"
#include "storage/StorageKeyProvider.h"

#include "StorageTestSupport.h"

#include <QFile>

#include <gtest/gtest.h>

#include <cstring>

using namespace corvane;
using namespace corvane::testing;

// These cases need a real secret service: ctest runs them through
// with_keyring.sh (a private D-Bus session with an unlocked gnome-keyring).
namespace {

class SecretServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!qEnvironmentVariableIsSet("CORVANE_SECRET_SERVICE_TEST")) {
            GTEST_SKIP() << "run through with_keyring.sh";
        }
        const auto probe = QCoro::waitFor(SecretServiceKeyProvider().fetch());
        if (probe.outcome != SecretServiceKeyProvider::Outcome::found) {
            GTEST_SKIP() << "no secret service: " << probe.error.toStdString();
        }
    }

    QTemporaryDir tmp;
    Profile profile = Profile::inDirectory(tmp.path());
};

bool sameKey(const std::shared_ptr<const StorageKey> &a, const std::shared_ptr<const StorageKey> &b)
{
    // False when either key is missing; otherwise compares all StorageKey::kSize bytes.
    return a && b && std::memcmp(a->data(), b->data(), StorageKey::kSize) == 0;
}

} // namespace

TEST_F(SecretServiceTest, KeyIsMadeOnceAndKeptInTheKeyring)
{
    // Names of the test's own, so the entry it forgets is not the default one the probe used.
    SecretServiceKeyProvider provider(QStringLiteral("CorvaneTest"), QStringLiteral("key-made-once"));
    const auto first = QCoro::waitFor(provider.fetch());
    ASSERT_EQ(first.outcome, SecretServiceKeyProvider::Outcome::found) << first.error.toStdString();
    // A separate provider object of the same names gets the same key, so the key is kept in the
    // keyring and not in the provider.
    const auto second = QCoro::waitFor(
        SecretServiceKeyProvider(QStringLiteral("CorvaneTest"), QStringLiteral("key-made-once")).fetch());
    EXPECT_TRUE(sameKey(first.key, second.key));

    ASSERT_TRUE(QCoro::waitFor(provider.forget()));
    // After forget() the fetch makes a new key rather than failing.
    const auto fresh = QCoro::waitFor(provider.fetch());
    ASSERT_TRUE(fresh.key);
    EXPECT_FALSE(sameKey(first.key, fresh.key));
}

TEST_F(SecretServiceTest, StoreUsesTheKeyringAndWritesNoKeyFile)
{
    LogCapture logs;
    {
        SecureStorage store(profile);
        QCoro::waitFor(store.write("x25519_secret_key", "feedface"));
    }
    SecureStorage again(profile);
    EXPECT_EQ(QCoro::waitFor(again.read("x25519_secret_key")), "feedface");
    // The key came from the keyring, so no key file exists and the sealed file does not hold the
    // value in the clear.
    EXPECT_FALSE(QFile::exists(profile.storageKeyPath()));
    EXPECT_FALSE(readAll(profile.secureStoragePath()).contains("feedface"));
    EXPECT_FALSE(logs.any("WARNING")) << logs.joined().toStdString();
}
