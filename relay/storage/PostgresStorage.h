#pragma once

#include "storage/Storage.h"

#include <chrono>
#include <memory>
#include <set>
#include <string>

namespace corvane::relay {

// The backend for several relay nodes: one PostgreSQL database shared by all
// of them. A batch is one transaction, each unit a savepoint inside it.
//
// The schema is created, and brought up to date, by whichever node connects
// first (under an advisory lock, so nodes starting together do not race).
// When the server cannot be reached (at start or later) every call throws
// StorageUnavailable at once; a new connection is tried on the next batch, no
// sooner than a backoff delay that doubles with each failure up to a few seconds.
class PostgresStorage final : public Storage {
public:
    // Connects and migrates. A server that cannot be reached is only logged
    // (tried again on use); a schema newer than this relay's throws SchemaTooNew.
    explicit PostgresStorage(std::string conninfo);
    ~PostgresStorage() override;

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
    std::vector<StoredFrame> framesFor(const std::string &recipient, std::int64_t afterSeq, std::size_t limit,
                                       std::size_t maxBytes) override;
    std::int64_t storedBytes(const std::string &recipient) override;
    void removeMessageFramesFrom(const std::string &recipient, const std::string &senderUserId,
                                 const std::string &messageId) override;
    std::int64_t removeReceiptFrames(const std::string &recipient, const std::string &messageId) override;
    std::optional<std::int64_t> countOneTimePreKeys(const std::string &userId) override;
    void removeFrame(std::int64_t seq) override;

    void recordDelivery(const std::string &sender, const std::string &recipient, const std::string &messageId,
                        std::int64_t createdMs) override;
    Posted postMessage(const StoredFrame &frame, const std::string &sender, std::int64_t maxFrames,
                       std::int64_t maxBytes) override;
    Acknowledged acknowledge(const StoredFrame &receipt, const std::string &acker, const std::string &receiptType,
                             std::int64_t maxFrames) override;
    std::vector<std::string> recipientsOf(const std::string &sender, const std::string &messageId) override;
    bool recordAcknowledgement(const std::string &sender, const std::string &messageId, const std::string &acker,
                               const std::string &receiptType, std::int64_t createdMs) override;

    bool createGroup(const std::string &groupId, const std::string &creatorUserId, const std::string &adminMask,
                     std::int64_t createdMs) override;

    void expireBefore(std::int64_t cutoffMs) override;
    QueueTotals queueTotals() override;
    std::optional<bool> databaseUp() const override { return session_ && !outage_; }
    bool unitsAreCheap() const override { return false; }
    std::uint64_t databaseRoundTrips() const override { return roundTrips_; }

    // The schema version this build writes.
    static int schemaVersion();

private:
    struct Session; // the connection and the open batch's transaction
    class Tx;       // the open batch's transaction, counting what it sends
    struct Pending; // writes no caller waits on, sent together later

    void connect();
    void ensureConnected();
    // Runs fn on the open batch; a lost connection becomes StorageUnavailable.
    template <typename Fn>
    auto guarded(Fn &&fn);
    [[noreturn]] void lost(const std::exception &error);
    // Sends the held writes, each kind as one statement of many rows: the
    // delivery records before they are read or committed, the removals of
    // frames before frames are read (for the backlog of `recipient`, only
    // when a held removal may touch it).
    void flushDeliveries(Tx &tx);
    void flushRemovals(Tx &tx);
    bool removalsTouch(const std::string &recipient) const;

    std::string conninfo_;
    std::unique_ptr<Session> session_;
    std::chrono::steady_clock::time_point nextAttempt_{};
    std::chrono::milliseconds backoff_{0};
    bool outage_ = false;
    std::uint64_t roundTrips_ = 0;
    std::unique_ptr<Pending> pending_;
    // The frames and bytes of one recipient, read in one statement for the
    // quota check that asks for both; dropped by any change to the frames.
    struct Backlog {
        std::string recipient;
        std::int64_t frames = 0;
        std::int64_t bytes = 0;
    };
    std::optional<Backlog> backlog_;
    const Backlog &backlogOf(const std::string &recipient);
};

} // namespace corvane::relay
