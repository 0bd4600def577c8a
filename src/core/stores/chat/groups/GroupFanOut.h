#pragma once

#include <QList>
#include <QMap>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstddef>
#include <optional>

namespace corvane {

class ChatSessions;
class ChatStateHost;
class RelayClient;

// Seals one plaintext for several recipients, each through the pairwise
// Double Ratchet session with that recipient (started by X3DH, with the key
// the caller pins, where there is none yet), and posts every frame under one
// id in one request to the relay's batch route: a relay without the route
// gets one "/send" per frame. The sessions that sealed the frames are on disk
// before anything leaves.
class GroupFanOut {
public:
    GroupFanOut(ChatSessions &sessions, RelayClient &relay, ChatStateHost &store)
        : m_sessions(sessions), m_relay(relay), m_store(store)
    {
    }

    struct Recipient {
        QString userId;
        // The X25519 key the session must be made with.
        QString x25519PublicKey;
    };
    // By user id: nothing when the relay stored the frame, else why not.
    using Results = QMap<QString, std::optional<QString>>;

    QCoro::Task<Results> post(QString id, QString plaintext, QList<Recipient> recipients);

    // How long a post may wait out the relay's rate limits.
    void setTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }
    // The largest request body the batches are cut to, in bytes.
    static constexpr std::size_t kMaxBatchBytes = 384 * 1024;
    // The most bytes one frame sealing `plaintextBytes` can take in a request
    // body: the ratchet's message holds the ciphertext as hex beside its
    // header, and the frame carries that message as a list of byte values.
    static std::size_t frameBytesAtMost(std::size_t plaintextBytes);

private:
    ChatSessions &m_sessions;
    RelayClient &m_relay;
    ChatStateHost &m_store;
    std::chrono::milliseconds m_timeout{60000};
};

} // namespace corvane
