/*
 * Seals one plaintext once for each recipient through that recipient's pairwise session, then
 * posts the frames to the relay. post runs in three phases: it seals every frame, starting a
 * session under the contact's lock where one is needed; it commits the session store once; then it
 * posts in batches cut by frame count and request size. When the batch route answers 404 it falls
 * back to one post per frame. A recipient whose frame the relay stored gets an empty entry in the
 * results, and a failure at any phase records a reason instead. The per-contact locks taken while
 * sealing are held until post returns.
 */
#include "stores/chat/groups/GroupFanOut.h"

#include "stores/chat/ChatLog.h"
#include "stores/chat/ChatSessions.h"
#include "stores/chat/ChatStateHost.h"
#include "stores/chat/ErrorText.h"
#include "stores/chat/SessionErrors.h"

#include "network/RateLimitWait.h"
#include "network/RelayClient.h"
#include "network/SendBodies.h"
#include "protocol/Hex.h"

#include <optional>
#include <vector>

namespace corvane {
namespace {

// One recipient's frame, sealed and waiting to be posted after the commit.
struct Sealed {
    QString userId;
    protocol::BatchItem item;
    // The frame opens the session: once stored, the opening is spent.
    bool opensSession = false;
    // Its size in a request body.
    std::size_t bytes = 0;
};

// Measured as the length of the record's JSON text.
std::size_t sizeOf(const protocol::BatchItem &item)
{
    return std::visit([](const auto &record) { return record.toJson().dump().size(); }, item);
}

} // namespace

// Example: 100 plaintext bytes give a message of 2 × 116 + 1024 = 1256 characters and a frame of
// at most 4 × 1256 + 2048 = 7072 bytes.
std::size_t GroupFanOut::frameBytesAtMost(std::size_t plaintextBytes)
{
    // The message: two hex characters a byte (with the cipher's tag) and a
    // header of keys, counters and nonce well under a kilobyte.
    const std::size_t message = 2 * (plaintextBytes + 16) + 1024;
    // Each of its bytes as a number and a comma ("123,"), in a frame whose
    // other fields (ids, the sender's key as byte values) stay under 2 KiB.
    return 4 * message + 2048;
}

QCoro::Task<GroupFanOut::Results> GroupFanOut::post(QString id, QString plaintext, QList<Recipient> recipients)
{
    Results results;
    const std::optional<LocalIdentity> me = m_sessions.identity();
    // Without a local identity nothing is sealed, and every recipient gets the same reason.
    if (!me) {
        for (const Recipient &each : recipients) {
            results.insert(each.userId, QStringLiteral("no identity"));
        }
        co_return results;
    }
    const std::string ownKey = me->x25519Public.toStdString();

    // Session set-up is one at a time per contact; the turns are held until
    // the frames are posted, so no other send builds on a session meanwhile.
    std::vector<KeyedLock::Guard> held;
    // Holds each session as it was before sealing (session) and the state it holds after (after),
    // so that a failed commit can hand both to putBack.
    struct Before {
        QString userId;
        std::optional<StoredSession> session;
        QString after;
    };
    QList<Before> befores;
    std::vector<Sealed> sealed;
    for (const Recipient &each : recipients) {
        const QString &userId = each.userId;
        try {
            // The lock is taken only when the session is missing, still opening or locked by
            // another send. hasSession is checked again under the lock, because another send may
            // have started the session while this one waited.
            if (!m_sessions.hasSession(userId) || m_sessions.isOpening(userId) || m_sessions.isLocked(userId)) {
                auto turn = m_sessions.lock(userId);
                held.push_back(co_await turn);
                if (!m_sessions.hasSession(userId)) {
                    auto initiating = m_sessions.initiate(userId, userId, each.x25519PublicKey);
                    co_await initiating;
                }
            }
            // before is read ahead of encrypt and after right behind it, so the two bracket
            // exactly this frame's sealing.
            const std::optional<StoredSession> before = m_sessions.sessionOf(userId);
            const ChatSessions::Sealed frame = m_sessions.encrypt(userId, plaintext);
            befores.append({userId, before, m_sessions.sessionOf(userId).value_or(StoredSession{}).state});
            // While the session's opening is not spent, the frame is a pre-key message that
            // carries the ratchet message as hex with the ephemeral key and the optional one-time
            // pre-key. Otherwise a plain text message carries the ciphertext and its message
            // number.
            if (const std::optional<ChatSessions::Opening> opening = m_sessions.opening(userId)) {
                const std::string hex = protocol::toHex(frame.messageJson.toStdString());
                protocol::PreKeyMessage message = preKeyMessage(hex, opening->ephemeralKey.toStdString(),
                                                                id.toStdString(), ownKey, userId.toStdString());
                if (opening->oneTimePreKey) {
                    message.oneTimePreKey = opening->oneTimePreKey->toStdString();
                }
                sealed.push_back({userId, message, true, sizeOf(message)});
            } else {
                protocol::WireTextMessage message;
                message.id = id.toStdString();
                message.to = userId.toStdString();
                message.fromSealedCert = protocol::textToBytes(ownKey);
                message.ciphertext = protocol::textToBytes(frame.messageJson.toStdString());
                message.messageNumber = frame.number;
                sealed.push_back({userId, message, false, sizeOf(message)});
            }
        } catch (const SessionStartFailed &e) {
            results.insert(userId, describe(e.reason()));
        } catch (const std::exception &e) {
            results.insert(userId, errorText(e));
        }
    }
    // With nothing sealed there is nothing to commit or post.
    if (sealed.empty()) {
        co_return results;
    }

    // The sessions that sealed the frames are stored before any frame leaves.
    auto committing = m_store.commit();
    // If the commit fails, no frame is posted: each session is handed back through putBack, and
    // every sealed recipient is told the message could not be stored.
    if (!co_await committing) {
        for (const Before &each : befores) {
            m_sessions.putBack(each.userId, each.session, each.after);
        }
        for (const Sealed &each : sealed) {
            results.insert(each.userId, QStringLiteral("the message could not be stored"));
        }
        co_return results;
    }

    // One deadline covers every post of this call, so the rate-limit waits of all batches share
    // the same timeout.
    const auto deadline = std::chrono::steady_clock::now() + m_timeout;
    // Only a frame the relay stored spends its session's opening.
    auto stored = [&](const Sealed &each) {
        results.insert(each.userId, std::nullopt);
        if (each.opensSession) {
            m_sessions.openingSent(each.userId);
        }
    };
    bool batchRoute = true;
    std::size_t next = 0;
    while (next < sealed.size() && batchRoute) {
        protocol::SendBatchRequest batch;
        std::size_t bytes = 0;
        const std::size_t first = next;
        // A batch takes frames while it holds fewer than kMaxBatchFrames and the bytes stay under
        // kMaxBatchBytes. Its first frame is always taken, so an oversized frame goes alone.
        // Example: with frames of 200 KiB and the 384 KiB cap, 200 + 200 = 400 is not below 384,
        // so each frame gets a batch of its own.
        while (next < sealed.size() && batch.messages.size() < protocol::kMaxBatchFrames &&
               (batch.messages.empty() || bytes + sealed[next].bytes < kMaxBatchBytes)) {
            bytes += sealed[next].bytes;
            batch.messages.push_back(sealed[next].item);
            ++next;
        }
        try {
            std::optional<protocol::SendBatchAnswer> answer;
            auto posting = retryWhileRateLimited(
                [&]() -> QCoro::Task<> {
                    auto sending = m_relay.sendBatch(batch);
                    answer = co_await sending;
                },
                deadline);
            co_await posting;
            // The relay's answers are matched to frames by position, counting from the batch's
            // first index.
            for (std::size_t i = 0; i < answer->results.size(); ++i) {
                const protocol::BatchResult &result = answer->results[i];
                if (result.stored) {
                    stored(sealed[first + i]);
                } else {
                    results.insert(sealed[first + i].userId, QString::fromStdString(result.error.value_or("refused")));
                }
            }
        } catch (const RelayError &e) {
            // A 404 means the relay has no batch route. next goes back to this batch's first
            // frame, and the loop below posts that frame and every later one singly. Batches
            // already answered keep their results.
            if (e.status() == 404) {
                chatLog(QStringLiteral("The relay has no batch route: one post per member"));
                batchRoute = false;
                next = first;
                break;
            }
            // Any other error fails only this batch's frames; the next batch is still tried.
            for (std::size_t i = first; i < next; ++i) {
                results.insert(sealed[i].userId, errorText(e));
            }
        } catch (const std::exception &e) {
            for (std::size_t i = first; i < next; ++i) {
                results.insert(sealed[i].userId, errorText(e));
            }
        }
    }
    // Frames are left here only after a 404; otherwise next already equals the frame count.
    for (; next < sealed.size(); ++next) {
        const Sealed &each = sealed[next];
        try {
            auto posting = retryWhileRateLimited(
                [&]() -> QCoro::Task<> {
                    auto sending = m_relay.sendBatchItem(each.item);
                    co_await sending;
                },
                deadline);
            co_await posting;
            stored(each);
        } catch (const std::exception &e) {
            results.insert(each.userId, errorText(e));
        }
    }
    co_return results;
}

} // namespace corvane
