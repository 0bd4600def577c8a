// The log-writing layer under SQLite: whatever it gathers, the database reads
// back exactly what was committed, from this connection, from another one on
// the default VFS, after checkpoints, and after the process dies right after
// a commit.
#include "storage/WalGatheringVfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using corvane::relay::walGatheringVfs;

class Db {
public:
    Db(const std::filesystem::path &file, const char *vfs)
    {
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs) !=
            SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db_));
        }
    }
    ~Db() { sqlite3_close(db_); }
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;

    void exec(const std::string &sql)
    {
        char *error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            std::string text = error ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error(text + " in " + sql);
        }
    }

    void put(int key, const std::string &value)
    {
        sqlite3_stmt *s = nullptr;
        sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO kv (k, v) VALUES (?, ?)", -1, &s, nullptr);
        sqlite3_bind_int(s, 1, key);
        sqlite3_bind_blob(s, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        int rc = sqlite3_step(s);
        sqlite3_finalize(s);
        ASSERT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db_);
    }

    void erase(int key) { exec("DELETE FROM kv WHERE k = " + std::to_string(key)); }

    std::map<int, std::string> all()
    {
        std::map<int, std::string> out;
        sqlite3_stmt *s = nullptr;
        sqlite3_prepare_v2(db_, "SELECT k, v FROM kv", -1, &s, nullptr);
        while (sqlite3_step(s) == SQLITE_ROW) {
            const char *bytes = static_cast<const char *>(sqlite3_column_blob(s, 1));
            out[sqlite3_column_int(s, 0)] = std::string(bytes ? bytes : "", sqlite3_column_bytes(s, 1));
        }
        sqlite3_finalize(s);
        return out;
    }

    std::string integrity()
    {
        std::string result;
        sqlite3_stmt *s = nullptr;
        sqlite3_prepare_v2(db_, "PRAGMA integrity_check", -1, &s, nullptr);
        if (sqlite3_step(s) == SQLITE_ROW) {
            result = reinterpret_cast<const char *>(sqlite3_column_text(s, 0));
        }
        sqlite3_finalize(s);
        return result;
    }

private:
    sqlite3 *db_ = nullptr;
};

class WalGatheringVfsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::filesystem::temp_directory_path() /
               ("corvane-wal-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        file_ = dir_ / "test.db";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    static void configure(Db &db)
    {
        db.exec("PRAGMA journal_mode=WAL");
        db.exec("PRAGMA synchronous=FULL");
        db.exec("CREATE TABLE IF NOT EXISTS kv (k INTEGER PRIMARY KEY, v BLOB NOT NULL)");
    }

    std::filesystem::path dir_;
    std::filesystem::path file_;
};

// Random puts and deletes, values from a few bytes to past 4 MiB in one
// transaction, a page cache small enough that pages spill into the log (and
// are read back from it) before their commit, and frequent checkpoints.
TEST_F(WalGatheringVfsTest, CommittedStateIsWhatEveryReaderSees)
{
    Db db(file_, walGatheringVfs());
    configure(db);
    db.exec("PRAGMA cache_size=16");
    db.exec("PRAGMA wal_autocheckpoint=64");
    Db other(file_, nullptr);

    std::mt19937 random(7);
    std::map<int, std::string> expected;
    for (int txn = 0; txn < 60; ++txn) {
        db.exec("BEGIN IMMEDIATE");
        const int changes = txn == 30 ? 40 : 1 + static_cast<int>(random() % 20);
        for (int i = 0; i < changes; ++i) {
            int key = static_cast<int>(random() % 200);
            if (random() % 4 == 0) {
                db.erase(key);
                expected.erase(key);
                continue;
            }
            // Transaction 30 writes 40 values of 150 KiB: over 4 MiB at once.
            std::size_t size = txn == 30 ? 150 * 1024 : 1 + random() % (random() % 8 == 0 ? 200000 : 3000);
            std::string value(size, static_cast<char>('a' + random() % 26));
            value[0] = static_cast<char>(txn);
            db.put(key, value);
            expected[key] = value;
        }
        db.exec("COMMIT");
        if (txn % 10 == 9) {
            ASSERT_EQ(other.all(), expected) << "after transaction " << txn;
        }
    }
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    EXPECT_EQ(db.all(), expected);
    EXPECT_EQ(db.integrity(), "ok");
    EXPECT_EQ(other.all(), expected);
}

TEST_F(WalGatheringVfsTest, ARolledBackTransactionLeavesNothing)
{
    Db db(file_, walGatheringVfs());
    configure(db);
    db.exec("PRAGMA cache_size=16");
    db.put(1, "kept");
    db.exec("BEGIN IMMEDIATE");
    for (int key = 2; key < 100; ++key) {
        db.put(key, std::string(5000, 'x')); // spills into the log
    }
    db.exec("ROLLBACK");
    db.put(100, "after");
    Db other(file_, nullptr);
    EXPECT_EQ(other.all(), (std::map<int, std::string>{{1, "kept"}, {100, "after"}}));
}

// A process that dies right after its commits returned (no close, no
// checkpoint, nothing flushed on the way out) has lost none of them.
TEST_F(WalGatheringVfsTest, CommitsSurviveTheProcessDyingRightAfter)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        Db db(file_, walGatheringVfs());
        configure(db);
        for (int key = 0; key < 50; ++key) {
            db.put(key, std::string(3000 + key, static_cast<char>('A' + key % 26)));
            char done = 1;
            if (write(fds[1], &done, 1) != 1) {
                _exit(2);
            }
        }
        _exit(0); // as abrupt as a kill: no destructors, no sqlite3_close
    }
    close(fds[1]);
    int committed = 0;
    char byte = 0;
    while (read(fds[0], &byte, 1) == 1) {
        ++committed;
    }
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_EQ(committed, 50);

    Db db(file_, nullptr);
    auto rows = db.all();
    ASSERT_EQ(rows.size(), 50u);
    for (int key = 0; key < 50; ++key) {
        EXPECT_EQ(rows[key], std::string(3000 + key, static_cast<char>('A' + key % 26)));
    }
    EXPECT_EQ(db.integrity(), "ok");
}

} // namespace
