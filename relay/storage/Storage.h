#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::relay {

// A storage failure that says something to the client: the disk is full
// (answered 507) or the storage cannot be used just now (503). Either way
// nothing of the request was stored; both pass once the cause is gone.
class StorageError : public std::runtime_error {
public:
    enum class Kind { full, unavailable };
    StorageError(Kind kind, const std::string &message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

struct UserRecord {
    std::string userId;
    std::string x25519PublicKey;
    std::optional<std::string> ed25519PublicKey;
    std::int64_t createdMs = 0;
};

struct PreKeyBundle {
    std::string identityKey;
    std::string signedPreKey;
    std::string signedPreKeySig;
    std::vector<std::string> oneTimePreKeys; // oldest first
};

enum class StoredFrameKind : int {
    message = 0, // kept until the recipient acknowledges it
    receipt = 1, // removed once acknowledged (or, for a socket that does not
                 // acknowledge receipts, once written to it)
};

struct StoredFrame {
    std::int64_t seq = 0; // rises with every stored frame; replay order
    std::string recipient;
    StoredFrameKind kind = StoredFrameKind::message;
    std::string messageId;
    std::string frame; // the JSON text pushed to the recipient
    std::int64_t createdMs = 0;
};

// The relay's durable state. One implementation per backend; every call runs
// on the storage thread (StorageWorker), inside a unit of a batch.
//
// Batches: the worker groups the calls of many requests into one transaction
// (beginBatch ... commitBatch) so that one durable commit covers them all; each
// request's calls run inside their own unit (beginUnit ... endUnit), which is
// rolled back alone when it fails. commitBatch returns only once the batch is
// durable.
class Storage {
public:
    virtual ~Storage() = default;

    virtual void beginBatch() = 0;
    virtual void commitBatch() = 0;
    virtual void abortBatch() = 0;
    // Whether a unit is cheap to undo on its own (beginUnit ... abortUnit).
    // When it is not (a savepoint costs the database server two round trips
    // a unit), the worker runs a batch's work without units, and when one
    // piece fails it rolls the whole batch back and runs the rest again.
    virtual bool unitsAreCheap() const { return true; }
    virtual void beginUnit() = 0;
    virtual void endUnit() = 0;
    virtual void abortUnit() = 0;

    virtual std::optional<UserRecord> findUser(const std::string &userId) = 0;
    virtual void insertUser(const UserRecord &user) = 0;
    virtual void setEd25519Key(const std::string &userId, const std::string &ed25519PublicKey) = 0;

    // Replaces the user's bundle and its one-time pre-keys.
    virtual void replacePreKeyBundle(const std::string &userId, const PreKeyBundle &bundle) = 0;
    // The bundle with at most one one-time pre-key: the oldest, which is removed
    // from the store by this call. Nothing when the user has no bundle.
    virtual std::optional<PreKeyBundle> takePreKeyBundle(const std::string &userId) = 0;

    // Stores a frame for its recipient and returns its sequence number.
    virtual std::int64_t storeFrame(const StoredFrame &frame) = 0;
    virtual std::int64_t countFrames(const std::string &recipient) = 0;
    // The bytes of the frame texts stored for the recipient.
    virtual std::int64_t storedBytes(const std::string &recipient) = 0;
    // Frames for the recipient with a sequence number above afterSeq, in
    // order: at most `limit`, and none past the one that brings their frame
    // texts to `maxBytes` (the first comes whatever its size).
    virtual std::vector<StoredFrame> framesFor(const std::string &recipient, std::int64_t afterSeq,
                                               std::size_t limit, std::size_t maxBytes = SIZE_MAX) = 0;
    // The recipient's message frames with this id from this sender only (the
    // first 8 characters of the frame's "sender_pk"), so that another sender
    // reusing the id cannot have the message dropped.
    virtual void removeMessageFramesFrom(const std::string &recipient, const std::string &senderUserId,
                                         const std::string &messageId) = 0;
    // The recipient's receipt frames for this message id; how many went.
    virtual std::int64_t removeReceiptFrames(const std::string &recipient, const std::string &messageId) = 0;
    // How many one-time pre-keys the user's bundle has left; nothing when the
    // user has no bundle.
    virtual std::optional<std::int64_t> countOneTimePreKeys(const std::string &userId) = 0;
    virtual void removeFrame(std::int64_t seq) = 0;

    // Who sent which message to whom, for routing and checking acknowledgements.
    virtual void recordDelivery(const std::string &sender, const std::string &recipient,
                                const std::string &messageId, std::int64_t createdMs) = 0;
    virtual std::vector<std::string> recipientsOf(const std::string &sender, const std::string &messageId) = 0;
    // Records that `acker` acknowledged the message with this receipt type;
    // false when it had done so already.
    virtual bool recordAcknowledgement(const std::string &sender, const std::string &messageId,
                                       const std::string &acker, const std::string &receiptType,
                                       std::int64_t createdMs) = 0;

    // A message frame posted by `sender`: stored, with its delivery record,
    // when the recipient is known and its queue has room for it (fewer than
    // maxFrames frames, and at most maxBytes of frame text with this one).
    enum class PostResult { stored, unknownRecipient, recipientFull };
    struct Posted {
        PostResult result = PostResult::stored;
        std::int64_t seq = 0; // when stored
    };
    virtual Posted postMessage(const StoredFrame &frame, const std::string &sender, std::int64_t maxFrames,
                               std::int64_t maxBytes);

    // An acknowledgement by `acker` of the message `receipt.messageId` that
    // `receipt.recipient` sent: the acker's frames of that message go, and the
    // receipt frame is stored once per message, acker and receipt type, when
    // the sender's queue has fewer than maxFrames frames (otherwise nothing
    // is recorded, so that a repeat makes the receipt later).
    enum class AckResult { receipt, repeated, noRoomForReceipt, unknownMessage, notRecipient };
    struct Acknowledged {
        AckResult result = AckResult::receipt;
        std::int64_t seq = 0; // the receipt's, when one was stored
    };
    virtual Acknowledged acknowledge(const StoredFrame &receipt, const std::string &acker,
                                     const std::string &receiptType, std::int64_t maxFrames);

    // False when the group id is taken.
    virtual bool createGroup(const std::string &groupId, const std::string &creatorUserId,
                             const std::string &adminMask, std::int64_t createdMs) = 0;

    // Drops stored frames, delivery and acknowledgement records made before the cut-off.
    virtual void expireBefore(std::int64_t cutoffMs) = 0;

    // Every frame stored and not yet removed, all recipients together.
    struct QueueTotals {
        std::int64_t frames = 0;
        std::int64_t bytes = 0;
    };
    virtual QueueTotals queueTotals() = 0;
    // For operators: whether the connection to a database server is up
    // (nothing for an embedded store) and how many statements it has sent.
    virtual std::optional<bool> databaseUp() const { return std::nullopt; }
    virtual std::uint64_t databaseRoundTrips() const { return 0; }

    // Housekeeping outside any batch: after each batch (`idle` false) and
    // once no work has come for a moment (`idle` true).
    virtual void maintain(bool idle) { (void)idle; }

    // What kind of StorageError a failure of this backend is, if any.
    virtual std::optional<StorageError::Kind> kindOf(const std::exception &) const { return std::nullopt; }
};

} // namespace corvane::relay
