/*
 * Exercises the secure storage, which keeps named text values sealed in one compact JSON file of
 * the profile: each entry is a string made of the prefix "cvp1:" and base64, opened with a key
 * from a key provider. The fixture builds stores with a key file provider, so most tests run
 * without a secret service; the last two point the session bus at a path that does not exist to
 * reach the key file fallback and the refusal to make a new key. The cases cover round trips, the
 * order of calls not awaited, damaged, foreign and altered files, entries in the clear, deletion,
 * failed writes and a key file of the wrong size.
 */
#include "storage/SecureStorage.h"
#include "storage/DataProtection.h"
#include "storage/Profile.h"

#include "StorageTestSupport.h"

#include <QFileInfo>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace corvane;
using namespace corvane::testing;
using Json = nlohmann::ordered_json;

namespace {

unsigned modeOf(const QString &path)
{
    struct stat st {};
    // Keeps the permission bits together with the setuid, setgid and sticky bits; gives 0 when
    // stat fails, so a missing file never matches 0600.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class SecureStorageTest : public ::testing::Test {
protected:
    QTemporaryDir tmp;
    Profile profile = Profile::inDirectory(tmp.path());
    LogCapture logs;

    std::unique_ptr<SecureStorage> makeStore(const Profile &p)
    {
        return std::make_unique<SecureStorage>(p, std::make_unique<KeyFileKeyProvider>(p.storageKeyPath()));
    }
    // Declared after the profile it is built from, since members initialize in declaration order.
    std::unique_ptr<SecureStorage> store = makeStore(profile);

    std::optional<QString> read(const QString &key) { return QCoro::waitFor(store->read(key)); }
    void write(const QString &key, const QString &value) { QCoro::waitFor(store->write(key, value)); }
    // Parses the store file as it is on disk; nlohmann throws on invalid JSON, so only call this
    // when the file is expected to be whole.
    Json fileJson() { return Json::parse(readAll(profile.secureStoragePath()).toStdString()); }
};

} // namespace

TEST_F(SecureStorageTest, WrittenValuesReadBackAndNeverAppearInTheClear)
{
    // Reading before any write gives nothing rather than an error.
    EXPECT_EQ(read("user_id"), std::nullopt); // before the file exists
    const QString secret = "5e38e83fc6509cd3bd822e1e309538bfebddcdda978fffa8328439d6d8a714f2";
    write("x25519_secret_key", secret);
    write("display_name", "Zoë 🦊");
    write("empty", "");
    // Four writes but three names, since "display_name" is overwritten, which is why the file
    // holds three entries below.
    write("display_name", "Ann");

    EXPECT_EQ(read("x25519_secret_key"), secret);
    EXPECT_EQ(read("display_name"), "Ann");
    EXPECT_EQ(read("empty"), "");
    EXPECT_EQ(read("never_written"), std::nullopt);

    const QByteArray raw = readAll(profile.secureStoragePath());
    EXPECT_EQ(profile.secureStoragePath(), profile.documentsDir() + "/corvane_secure_storage.json");
    EXPECT_FALSE(raw.contains(secret.toUtf8()));
    EXPECT_FALSE(raw.contains("Ann"));
    // The JSON is written compactly, with no spaces or line breaks.
    EXPECT_FALSE(raw.contains(' ') || raw.contains('\n'));
    const Json json = Json::parse(raw.toStdString());
    ASSERT_EQ(json.size(), 3u);
    for (const auto &[name, value] : json.items()) {
        const QString text = QString::fromStdString(value.get<std::string>());
        // The five characters of the prefix are skipped, and the result is true only when the rest
        // decodes as base64 without errors.
        ASSERT_TRUE(text.startsWith("cvp1:")) << name;
        EXPECT_TRUE(
            QByteArray::fromBase64Encoding(text.mid(5).toLatin1(), QByteArray::AbortOnBase64DecodingErrors))
            << name;
    }
    EXPECT_EQ(modeOf(profile.secureStoragePath()), 0600);
    EXPECT_EQ(modeOf(profile.storageKeyPath()), 0600);
    // The secret appears in no logged line.
    for (const QString &line : logs.lines()) {
        EXPECT_FALSE(line.contains(secret)) << line.toStdString();
    }
}

TEST_F(SecureStorageTest, WritesAskedWithoutWaitingAllLandInOrder)
{
    auto a = store->write("a", "1");
    auto b = store->write("b", "2");
    auto c = store->write("a", "3"); // asked last, so it wins
    auto r = store->read("a");       // asked after the writes, so it sees them
    // Awaited in another order than asked, which shows the store orders the operations itself
    // rather than following the caller's waits.
    QCoro::waitFor(c);
    EXPECT_EQ(QCoro::waitFor(r), "3");
    QCoro::waitFor(a);
    QCoro::waitFor(b);
    EXPECT_EQ(read("b"), "2");
    // Two names, "a" and "b", however many writes went to them.
    EXPECT_EQ(fileJson().size(), 2u);
}

TEST_F(SecureStorageTest, DamagedFileReadsAbsentAndIsKeptAsideByTheNextWrite)
{
    const std::pair<const char *, QByteArray> cases[] = {
        {"invalid JSON", "{not json"},
        {"not an object", R"(["a","b"])"},
        {"a value that is not a string", R"({"user_id":"cvp1:AAAA","n":5})"},
    };
    for (const auto &[what, content] : cases) {
        SCOPED_TRACE(what);
        // Each case starts from an empty folder, so earlier damaged copies do not add to the count
        // of one checked below.
        QDir(profile.documentsDir()).removeRecursively();
        writeAll(profile.secureStoragePath(), content);
        EXPECT_EQ(read("user_id"), std::nullopt);
        write("display_name", "Bo");
        // The write replaces the damaged file with a new one holding only the new entry, and the
        // old content is kept aside byte for byte.
        EXPECT_EQ(fileJson().size(), 1u);
        EXPECT_EQ(read("display_name"), "Bo");
        const QStringList aside = damagedCopies(profile.documentsDir());
        ASSERT_EQ(aside.size(), 1);
        EXPECT_EQ(readAll(profile.documentsDir() + "/" + aside.first()), content);
    }
    EXPECT_TRUE(logs.any("[SecureStorage] WARNING: "));
}

TEST_F(SecureStorageTest, FileOfAnotherUserReadsAbsent)
{
    write("x25519_secret_key", "aa");
    write("user_id", "1234abcd");

    QTemporaryDir otherHome;
    const Profile other = Profile::inDirectory(otherHome.path());
    writeAll(other.secureStoragePath(), readAll(profile.secureStoragePath()));
    // The other profile's key file does not exist yet, so this store makes its own key and cannot
    // open the copied entries.
    auto otherStore = makeStore(other); // a different key
    EXPECT_EQ(QCoro::waitFor(otherStore->read("x25519_secret_key")), std::nullopt);
    EXPECT_EQ(QCoro::waitFor(otherStore->read("user_id")), std::nullopt);

    // Entries swapped within one file do not open either.
    Json json = fileJson();
    // Values exchanged between names do not open under the other name.
    std::swap(json["x25519_secret_key"], json["user_id"]);
    writeAll(profile.secureStoragePath(), QByteArray::fromStdString(json.dump()));
    EXPECT_EQ(read("user_id"), std::nullopt);

    // Nor does an altered value.
    json = fileJson();
    std::string value = json["x25519_secret_key"].get<std::string>();
    // Index 10 lies past the five-character prefix, inside the base64; the character is set to A,
    // or to B when it was already A, so the value always changes.
    value[10] = value[10] == 'A' ? 'B' : 'A';
    json["x25519_secret_key"] = value;
    writeAll(profile.secureStoragePath(), QByteArray::fromStdString(json.dump()));
    EXPECT_EQ(read("x25519_secret_key"), std::nullopt);
}

TEST_F(SecureStorageTest, EntriesInTheClearAreReadAndSealedAtTheNextWrite)
{
    // Plain values with no prefix are read as they are.
    writeAll(profile.secureStoragePath(), R"({"user_id":"1234abcd","display_name":"Old Name"})");
    EXPECT_EQ(read("user_id"), "1234abcd");
    EXPECT_EQ(read("display_name"), "Old Name");

    // Any write seals every entry, including those that were in the clear.
    write("x25519_public_key", "beef");
    const QByteArray raw = readAll(profile.secureStoragePath());
    EXPECT_FALSE(raw.contains("1234abcd"));
    EXPECT_FALSE(raw.contains("Old Name"));
    EXPECT_EQ(read("user_id"), "1234abcd");
    EXPECT_EQ(read("display_name"), "Old Name");
    EXPECT_EQ(read("x25519_public_key"), "beef");
}

TEST_F(SecureStorageTest, DeleteAllRemovesOnlyTheFile)
{
    // Deleting when no file exists completes without error.
    QCoro::waitFor(store->deleteAll()); // no file yet: fine
    write("user_id", "1234abcd");
    writeAll(profile.documentsDir() + "/other.txt", "mine");
    QCoro::waitFor(store->deleteAll());
    EXPECT_FALSE(QFile::exists(profile.secureStoragePath()));
    EXPECT_TRUE(QFile::exists(profile.documentsDir() + "/other.txt"));
    // The key file is kept, so values written after deletion are sealed with the same key.
    EXPECT_TRUE(QFile::exists(profile.storageKeyPath()));
    EXPECT_EQ(read("user_id"), std::nullopt);
    write("user_id", "again");
    EXPECT_EQ(read("user_id"), "again");
}

TEST_F(SecureStorageTest, FailedWriteIsLoggedAndLeavesTheFileAsItWas)
{
    write("user_id", "1234abcd");
    const QByteArray before = readAll(profile.secureStoragePath());
    auto mount = ScopedReadOnly::make(profile.documentsDir());
    if (!mount) {
        GTEST_SKIP() << "cannot make the folder read-only";
    }
    // The write fails on the read-only folder; the error names the entry but never shows the
    // value, and the file and earlier values stay as they were.
    write("x25519_secret_key", "the-secret-value");
    EXPECT_TRUE(logs.any("[SecureStorage] ERROR: the entry \"x25519_secret_key\" was not stored"))
        << logs.joined().toStdString();
    EXPECT_FALSE(logs.joined().contains("the-secret-value"));
    EXPECT_EQ(readAll(profile.secureStoragePath()), before);
    EXPECT_EQ(read("user_id"), "1234abcd");
}

TEST_F(SecureStorageTest, WithoutASecretServiceTheKeyGoesToAPrivateKeyFile)
{
    // With the session bus out of reach no secret service answers, so the storage falls back to a
    // key file.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    {
        SecureStorage first(profile);
        QCoro::waitFor(first.write("user_id", "1234abcd"));
        QCoro::waitFor(first.write("display_name", "Ann"));
    }
    EXPECT_EQ(modeOf(profile.storageKeyPath()), 0600);
    // One warning for the store, though it made two writes.
    EXPECT_EQ(logs.lines().filter("[SecureStorage] WARNING: no secret service answered").size(), 1)
        << logs.joined().toStdString();

    SecureStorage second(profile);
    EXPECT_EQ(QCoro::waitFor(second.read("user_id")), "1234abcd");

    // A key file of the wrong size is kept aside; a new key then cannot open the old values.
    writeAll(profile.storageKeyPath(), "short");
    SecureStorage third(profile);
    EXPECT_EQ(QCoro::waitFor(third.read("user_id")), std::nullopt);
    EXPECT_EQ(damagedCopies(profile.configDir()).size(), 1);
    EXPECT_EQ(modeOf(profile.storageKeyPath()), 0600);
}

namespace {

// The storage key of sealed entries lives in a secret service that fails to
// answer: no new key is made, and nothing of the store is replaced.
TEST(StorageKeyFailureTest, ASecretServiceErrorNeverMakesANewKeyOverSealedEntries)
{
    // A session bus that cannot be reached: the secret service is away at
    // once, instead of a keyring that never answers holding the test for minutes.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test-bus");
    const QString service = QStringLiteral("CorvaneTestNoSuchService");
    const QString entry = QStringLiteral("sealed-elsewhere");
    // The test needs the secret service to be unavailable, not merely empty.
    if (QCoro::waitFor(SecretServiceKeyProvider(service, entry).fetch()).outcome !=
        SecretServiceKeyProvider::Outcome::unavailable) {
        GTEST_SKIP() << "a secret service answers here";
    }
    QTemporaryDir tmp;
    const Profile profile = Profile::inDirectory(tmp.path());
    {
        // Sealed with a key kept somewhere this run cannot reach.
        SecureStorage sealed(profile, std::make_unique<KeyFileKeyProvider>(tmp.filePath("elsewhere.key")));
        QCoro::waitFor(sealed.write(QStringLiteral("x25519_secret_key"), QStringLiteral("feedface")));
    }
    const QByteArray before = readAll(profile.secureStoragePath());

    LogCapture logs;
    // The default provider reaches no secret service, and the store file already holds entries
    // sealed with a key it cannot get.
    SecureStorage store(profile, std::make_unique<DefaultKeyProvider>(profile, service, entry));
    EXPECT_EQ(QCoro::waitFor(store.read(QStringLiteral("x25519_secret_key"))), std::nullopt);
    QCoro::waitFor(store.write(QStringLiteral("x25519_secret_key"), QStringLiteral("a new identity")));
    // Neither a key file nor a change to the file follows, and the refusal is logged.
    EXPECT_FALSE(QFile::exists(profile.storageKeyPath())) << "no key file is made";
    EXPECT_EQ(readAll(profile.secureStoragePath()), before) << "the sealed entries are left as they were";
    EXPECT_TRUE(logs.any("holds sealed entries; no new storage key is made")) << logs.joined().toStdString();
}

} // namespace
