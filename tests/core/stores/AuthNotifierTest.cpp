/*
 * Tests how AuthNotifier loads, migrates, creates, recovers and clears the account identity kept
 * across SecureStorage and PreferencesStore. The fixture owns one temporary profile, and restart()
 * rebuilds all three objects over the same files so a test can check what survives a new run. Each
 * test first lets the asynchronous load finish through waitLoaded. It then drives coroutines
 * synchronously with QCoro::waitFor or failureOf, and checks the state, the files on disk and
 * captured log lines. Two CryptoFFI instances, one from the real library path and one from a path
 * that does not exist, let registration run with and without key generation.
 */
#include "StoreTestSupport.h"

#include "crypto/CryptoFFI.h"
#include "storage/PreferencesStore.h"
#include "storage/Profile.h"
#include "storage/SecureStorage.h"
#include "stores/AuthNotifier.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

using namespace corvane;
using namespace corvane::testing;

namespace {

const CryptoFFI &realCrypto()
{
    // A function-local static is built on first use and shared by every test in the process.
    static CryptoFFI ffi(QStringList{QStringLiteral(REAL_CRYPTO_PATH)});
    return ffi;
}

const CryptoFFI &absentCrypto()
{
    // The path points at nothing, so any operation that needs the library fails, as
    // RegisterFailsCleanlyWithoutTheLibrary expects.
    static CryptoFFI ffi(QStringList{QStringLiteral("/nonexistent/libcorvane_crypto.so")});
    return ffi;
}

// One client's files in a temporary directory; `restart()` builds the stores
// again over the same files, as a new run of the program would.
class AuthNotifierTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // Members initialise in declaration order, so dir exists before the profile takes its path.
    Profile profile = Profile::inDirectory(dir.path());
    std::unique_ptr<SecureStorage> secure;
    std::unique_ptr<PreferencesStore> prefs;
    std::unique_ptr<AuthNotifier> auth;

    void SetUp() override { restart(); }

    // The notifier is dropped first because it holds references to both stores. Preferences are
    // flushed before being dropped so their deferred writes reach the file that the next instance
    // reads. The old SecureStorage is released before a new one opens the same file.
    void restart(const CryptoFFI &crypto = realCrypto())
    {
        auth.reset();
        if (prefs) prefs->flush();
        prefs.reset();
        secure.reset();
        secure = std::make_unique<SecureStorage>(
            profile, std::make_unique<KeyFileKeyProvider>(profile.storageKeyPath()));
        prefs = std::make_unique<PreferencesStore>(profile);
        auth = std::make_unique<AuthNotifier>(*secure, *prefs, crypto);
    }

    void write(const QString &key, const QString &value) { QCoro::waitFor(secure->write(key, value)); }
    std::optional<QString> read(const QString &key) { return QCoro::waitFor(secure->read(key)); }
    // Top-level keys of the secure store's JSON file as it lies on disk; empty when the file is
    // missing or not a JSON object.
    QStringList storedKeys() const
    {
        return QJsonDocument::fromJson(readAll(secure->filePath())).object().keys();
    }
};

} // namespace

TEST_F(AuthNotifierTest, LoadsAPartialIdentity)
{
    write("user_id", "abcd1234");
    write("x25519_public_key", "abcd1234ffff");
    write("x25519_secret_key", "secret");
    // The capture is created before restart so the line logged by the fresh load is recorded.
    LogCapture logs;
    restart();
    EXPECT_FALSE(auth->state().isRegistered); // until the load has run
    waitLoaded(*auth);
    EXPECT_TRUE(auth->state().isRegistered);
    EXPECT_EQ(auth->state().userId, "abcd1234");
    EXPECT_EQ(auth->state().displayName, std::nullopt);
    EXPECT_EQ(auth->state().ed25519SecretKey, std::nullopt);
    EXPECT_TRUE(logs.any("[AuthNotifier] Loaded from secure storage: userId=abcd1234"));
}

TEST_F(AuthNotifierTest, MigratesTheLegacyIdentityFromPreferences)
{
    // A different user_id already in the secure store shows that the legacy preference values
    // replace it during migration.
    write("user_id", "stale");
    prefs->setString("user_id", "legacy01");
    prefs->setString("public_key", "legacy01pub");
    prefs->setString("secret_key", "legacysecret");
    restart();
    waitLoaded(*auth);

    EXPECT_TRUE(auth->state().isRegistered);
    EXPECT_EQ(auth->state().userId, "legacy01");
    EXPECT_EQ(auth->state().displayName, std::nullopt);
    EXPECT_EQ(read("user_id"), "legacy01");
    EXPECT_EQ(read("x25519_secret_key"), "legacysecret");
    // Every legacy key is removed after the move, including display_name, which this test never
    // set.
    for (const char *key : {"user_id", "display_name", "public_key", "secret_key"}) {
        EXPECT_FALSE(prefs->containsKey(key)) << key;
    }
    // The next start reads the secure store, where the name is the empty text.
    restart();
    waitLoaded(*auth);
    EXPECT_EQ(auth->state().displayName, "");
    EXPECT_EQ(auth->state().userId, "legacy01");
}

// Only a public key and no secret: the legacy entries are left exactly as they were, and the user
// stays unregistered.
TEST_F(AuthNotifierTest, LegacyIdentityWithoutSecretIsNotMigrated)
{
    prefs->setString("user_id", "legacy01");
    prefs->setString("public_key", "legacy01pub");
    LogCapture logs;
    restart();
    waitLoaded(*auth);
    EXPECT_FALSE(auth->state().isRegistered);
    EXPECT_TRUE(prefs->containsKey("user_id"));
    EXPECT_TRUE(logs.any("[AuthNotifier] No stored credentials, not registered"));
}

TEST_F(AuthNotifierTest, RegisterStoresSixEntriesAndSurvivesARestart)
{
    waitLoaded(*auth);
    LogCapture logs;
    // The double space in the name shows it is stored as given, not trimmed or collapsed.
    QCoro::waitFor(auth->registerAccount("Ann  Lee"));
    const AuthState registered = auth->state();
    ASSERT_TRUE(registered.isRegistered);
    EXPECT_EQ(registered.displayName, "Ann  Lee");
    // The user id is derived as the first 8 characters of the X25519 public key.
    EXPECT_EQ(registered.userId, registered.x25519PublicKey->left(8));
    // Registration writes exactly six entries into the secure file.
    EXPECT_EQ(storedKeys().size(), 6);
    EXPECT_TRUE(logs.any("[AuthNotifier] Registration complete: userId=" + *registered.userId));
    // No secret reaches the log.
    EXPECT_FALSE(logs.joined().contains(*registered.x25519SecretKey));
    EXPECT_FALSE(logs.joined().contains(*registered.ed25519SecretKey));
    // Nor the file, in the clear.
    EXPECT_FALSE(readAll(secure->filePath()).contains(registered.ed25519SecretKey->toUtf8()));

    restart();
    waitLoaded(*auth);
    // Comparing the whole state shows every field, secrets included, reloads from the secure file.
    EXPECT_EQ(auth->state(), registered);
}

TEST_F(AuthNotifierTest, RegisterFailsCleanlyWithoutTheLibrary)
{
    restart(absentCrypto());
    waitLoaded(*auth);
    LogCapture logs;
    // failureOf gives the message of the exception the task ended with.
    EXPECT_EQ(failureOf(auth->registerAccount("Ann")), "Key generation requires FFI");
    EXPECT_FALSE(auth->state().isRegistered);
    // A registration that fails before storing creates no secure file at all.
    EXPECT_FALSE(QFile::exists(secure->filePath()));
    EXPECT_TRUE(logs.any("[AuthNotifier] register error: Key generation requires FFI"));
    EXPECT_TRUE(logs.any("[AuthNotifier] stack: "));
}

TEST_F(AuthNotifierTest, RegisterReportsAnIdentityThatCouldNotBeStored)
{
    waitLoaded(*auth);
    // The folder must exist before it can be made read-only. The test is skipped where neither
    // chmod nor a bind mount manages it.
    QDir().mkpath(profile.documentsDir());
    auto readOnly = ScopedReadOnly::make(profile.documentsDir());
    if (!readOnly) {
        GTEST_SKIP() << "cannot make the documents folder read-only here";
    }
    EXPECT_EQ(failureOf(auth->registerAccount("Ann")),
              "the identity could not be written to secure storage");
    EXPECT_FALSE(auth->state().isRegistered);
}

TEST_F(AuthNotifierTest, RecoverThenLogout)
{
    waitLoaded(*auth);
    // The user id comes from the 16-character hex argument: 0123456789abcdef gives its first 8
    // characters, 01234567.
    QCoro::waitFor(auth->recoverFromKeys("Recovered", "edpub", "edsec", "0123456789abcdef", "xsec"));
    EXPECT_EQ(auth->state().userId, "01234567");
    EXPECT_EQ(read("ed25519_secret_key"), "edsec");

    // An unrelated preference shows that logout empties all preferences, not only the identity
    // keys.
    prefs->setString("cv_chats_1", "[]");
    QCoro::waitFor(auth->logout());
    EXPECT_EQ(auth->state(), AuthState{});
    EXPECT_FALSE(QFile::exists(secure->filePath()));
    EXPECT_TRUE(prefs->keys().isEmpty());

    // After logout a new run finds neither a secure file nor preferences, so it stays
    // unregistered.
    restart();
    waitLoaded(*auth);
    EXPECT_FALSE(auth->state().isRegistered);
    EXPECT_TRUE(prefs->keys().isEmpty());
}
