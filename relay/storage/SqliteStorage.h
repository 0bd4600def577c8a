#pragma once

#include "storage/Storage.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

struct sqlite3;

namespace corvane::relay {

// The embedded default backend: one SQLite file in WAL mode. With
// synchronous=FULL every commit is on disk before commitBatch returns; with
// NORMAL a commit survives the process being killed (it is in the WAL, which
// the OS holds) but not a power cut.
class SqliteStorage final : public Storage {
public:
    static constexpr std::int64_t kDefaultWalLimit = 32ll * 1024 * 1024;
    // Every page a commit changes goes to the log whole, and most of what a
    // relayed message changes is a few entries each in pages of its own (the
    // delivery and acknowledgement records under keys that follow no order):
    // small pages keep those writes small.
    static constexpr std::int64_t kPageSize = 1024;

    // Past `walLimitBytes` the write-ahead log is checkpointed and cut back
    // to nothing after the batch that took it there.
    SqliteStorage(const std::filesystem::path &file, bool fullSync, std::int64_t walLimitBytes = kDefaultWalLimit);

    void beginBatch() override;
    void commitBatch() override;
    void abortBatch() override;
    void beginUnit() override;
    void endUnit() override;
    void abortUnit() override;

    std::optional<UserRecord> findUser(const std::string &userId) override;
    void insertUser(const UserRecord &user) override;
    void setEd25519Key(const std::string &userId, const std::string &ed25519PublicKey) override;

    void replacePreKeyBundle(const std::string &userId, const PreKeyBundle &bundle) override;
    std::optional<PreKeyBundle> takePreKeyBundle(const std::string &userId) override;

    std::int64_t storeFrame(const StoredFrame &frame) override;
    std::int64_t countFrames(const std::string &recipient) override;
    std::int64_t storedBytes(const std::string &recipient) override;
    std::vector<StoredFrame> framesFor(const std::string &recipient, std::int64_t afterSeq, std::size_t limit,
                                       std::size_t maxBytes) override;
    void removeFrame(std::int64_t seq) override;
    void removeMessageFramesFrom(const std::string &recipient, const std::string &senderUserId,
                                 const std::string &messageId) override;
    std::int64_t removeReceiptFrames(const std::string &recipient, const std::string &messageId) override;
    std::optional<std::int64_t> countOneTimePreKeys(const std::string &userId) override;

    void recordDelivery(const std::string &sender, const std::string &recipient, const std::string &messageId,
                        std::int64_t createdMs) override;
    std::vector<std::string> recipientsOf(const std::string &sender, const std::string &messageId) override;
    bool recordAcknowledgement(const std::string &sender, const std::string &messageId, const std::string &acker,
                               const std::string &receiptType, std::int64_t createdMs) override;

    bool createGroup(const std::string &groupId, const std::string &creatorUserId, const std::string &adminMask,
                     std::int64_t createdMs) override;

    void expireBefore(std::int64_t cutoffMs) override;
    QueueTotals queueTotals() override;

    // Past the limit: the log is checkpointed and truncated. Idle: the pages
    // freed by delivered frames go back to the file system as well.
    void maintain(bool idle) override;

    std::optional<StorageError::Kind> kindOf(const std::exception &error) const override;

private:
    class Use;
    // A prepared statement kept for the life of the connection.
    SQLite::Statement &statement(const char *sql);
    void run(const char *sql);
    struct Backlog {
        std::int64_t frames = 0;
        std::int64_t bytes = 0;
    };
    Backlog &backlog(const std::string &recipient);
    void adjustBacklog(const std::string &recipient, std::int64_t frames, std::int64_t bytes);
    // When the queued message frame that stands for this delivery record was
    // posted; nothing when none does.
    std::optional<std::int64_t> queuedSince(const std::string &sender, const std::string &recipient,
                                            const std::string &messageId);
    void keepDeliveryRecord(const std::string &sender, const std::string &recipient, const std::string &messageId,
                            std::int64_t createdMs);

    static int walCommitted(void *self, sqlite3 *db, const char *name, int pages);

    SQLite::Database db_;
    std::int64_t walLimitBytes_;
    std::int64_t pageSize_ = 4096;
    int walPages_ = 0; // pages in the log after the last commit
    std::int64_t lastSeq_ = 0; // the number of the newest frame stored
    std::map<const char *, std::unique_ptr<SQLite::Statement>> statements_;
    // Stored frames and their bytes per recipient, for those counted so far.
    std::unordered_map<std::string, Backlog> frameCounts_;
};

} // namespace corvane::relay
