#pragma once

#include "network/IdentityBinding.h"
#include "network/RelayAddress.h"
#include "network/RelayError.h"
#include "network/RelayConnection.h"
#include "network/RelayHttp.h"
#include "network/RequestSigner.h"
#include "network/TorProxy.h"

#include "protocol/RelayAnswers.h"
#include "protocol/AckBatch.h"
#include "protocol/SendBatch.h"
#include "protocol/WireMessage.h"

#include <QCoroTask>
#include <QMetaType>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

class QTimer;

Q_DECLARE_METATYPE(corvane::protocol::Json)

namespace corvane {

struct RelayClientOptions {
    RelayAddress relay = RelayAddress::fromBuild();
    // A request (or WebSocket opening) with no progress for this long fails.
    std::chrono::milliseconds transferTimeout{15000};
    // Pause between losing the connection and the next attempt.
    std::chrono::milliseconds reconnectDelay{3000};
    // Signs every request once the identity's Ed25519 key is known.
    std::optional<RequestSigner> signer{};
    // TLS settings for an https relay (see relayTlsPinnedTo); the system's
    // defaults when unset.
    std::optional<QSslConfiguration> tls{};
    // Tor mode: every request and the WebSocket go through this SOCKS5
    // proxy, and nothing goes out when it cannot be reached.
    std::optional<TorProxy> torProxy{};
};

// The client's link to the relay: HTTP requests for registration, pre-keys,
// groups, sends and acknowledgements, and one WebSocket that pushes frames.
//
// Request failures never escape except from the three send operations;
// fetches give nothing, everything else completes. The WebSocket reopens
// itself after a loss until disconnect() is called.
//
// Both signals are delivered queued, after the step that produced them.
class RelayClient : public QObject {
    Q_OBJECT

public:
    explicit RelayClient(RelayClientOptions options = {}, QObject *parent = nullptr);
    ~RelayClient() override;

    const RelayAddress &relayAddress() const { return _options.relay; }
    // Sign requests (and the WebSocket upgrade) for this identity from now on;
    // nullopt sends them unsigned again.
    void setRequestSigner(std::optional<RequestSigner> signer);
    // Tor mode on (the proxy) or off (nullopt). A change closes what is open
    // and, when a connection is wanted, opens it again at once the new way.
    void setTorProxy(std::optional<TorProxy> proxy);
    const std::optional<TorProxy> &torProxy() const { return _options.torProxy; }
    // Why the last attempt to connect failed, when the user must be told
    // ("Tor proxy unreachable at HOST:PORT"); empty once connected.
    const QString &connectionProblem() const { return _connectionProblem; }

    // --- requests ---
    QCoro::Task<void> registerUser(QString userId, QString x25519PublicKey);
    QCoro::Task<void> registerWithIdentity(QString userId, QString x25519PublicKey, QString ed25519PublicKey);
    // registerWithIdentity, telling how it went (never throws).
    QCoro::Task<IdentityBinding> bindIdentity(QString userId, QString x25519PublicKey, QString ed25519PublicKey);
    // Registers a new identity and says whether its user id was free.
    enum class ClaimResult { claimed, taken, unanswered };
    QCoro::Task<ClaimResult> claimIdentity(QString userId, QString x25519PublicKey, QString ed25519PublicKey);
    QCoro::Task<void> uploadPreKeyBundle(QString userId, QString identityKey, QString signedPreKey,
                                         QString signedPreKeySignature, QStringList oneTimePreKeys);
    // The relay's answer when it is an object with "status" "ok" and reads
    // as the answer type; nothing otherwise (the reason is logged).
    QCoro::Task<std::optional<protocol::IdentityAnswer>> fetchIdentity(QString userId);
    QCoro::Task<std::optional<protocol::PreKeyBundleAnswer>> fetchPreKeyBundle(QString userId);
    // A fetch that tells a relay answering "no such bundle" (404) from one
    // that could not be asked.
    template <typename Answer>
    struct Fetched {
        std::optional<Answer> answer;
        bool notFound = false;
        // The relay refused for its rate limits (429): how long it asks to wait.
        std::optional<std::chrono::seconds> rateLimited;
    };
    QCoro::Task<Fetched<protocol::PreKeyBundleAnswer>> lookUpPreKeyBundle(QString userId);
    QCoro::Task<Fetched<protocol::IdentityAnswer>> lookUpIdentity(QString userId);
    QCoro::Task<std::optional<protocol::GroupCreatedAnswer>> createGroup(QString groupId, QString creatorUserId);
    // Throw on failure.
    QCoro::Task<void> sendMessage(QString to, QString envelopeJson);
    QCoro::Task<void> sendWireMessage(protocol::WireTextMessage message);
    // `oneTimePreKey`: the recipient's one-time pre-key the session used, if any.
    QCoro::Task<void> sendPreKeyMessage(QString ciphertextHex, QString ephemeralKeyHex, QString messageId,
                                        QString senderPublicKey, QString to,
                                        std::optional<QString> oneTimePreKey = std::nullopt);
    // The same, for a pre-key message already built (and kept to be posted
    // again unchanged).
    QCoro::Task<void> sendPreKeyMessage(protocol::PreKeyMessage message);
    // How an acknowledgement went: taken, refused for good (an unknown
    // message; repeating it changes nothing), or not answered (try again).
    // Frames of this user to several recipients in one request ("/send/batch");
    // the relay's result for each, in order. Throws on failure; a relay
    // without the route answers 404 (RelayError).
    QCoro::Task<protocol::SendBatchAnswer> sendBatch(protocol::SendBatchRequest batch);
    // One frame of a batch through "/send", for a relay without the route.
    QCoro::Task<void> sendBatchItem(protocol::BatchItem item);
    enum class AckResult { accepted, refused, unanswered };
    // How a refusal with this HTTP status counts (0: no answer came).
    static AckResult ackFailureOf(int status);
    // Several acknowledgements of this user in one request ("/ack/batch");
    // the relay's outcome for each, in order. Throws on failure; a relay
    // without the route answers 404 (RelayError).
    QCoro::Task<protocol::AckBatchAnswer> sendAckBatch(protocol::AckBatchRequest batch);
    QCoro::Task<AckResult> sendAck(QString messageId, protocol::ReceiptType receiptType,
                                   QString senderUserId);
    // Tells the relay that the receipt for this message of `userId` is
    // stored, so it stops handing it out.
    QCoro::Task<AckResult> acknowledgeReceipt(QString userId, QString messageId);
    // Whether the user has a bundle, and how many one-time pre-keys are left.
    QCoro::Task<std::optional<protocol::PreKeyStatusAnswer>> fetchPreKeyStatus(QString userId);
    QCoro::Task<void> sendTypingIndicator(QString to, bool isTyping);

    // --- WebSocket ---
    // Completes once the socket is open or the failure is handled (a retry
    // is then armed); never throws.
    QCoro::Task<void> connect(QString userId);
    // Closes the socket, cancels any retry; stays down until connect().
    void disconnect();
    bool isConnected() const { return _isConnected; }
    std::optional<QString> currentUserId() const { return _currentUserId; }

Q_SIGNALS:
    // Every valid frame (a JSON object), in arrival order; not "caught up".
    void messages(const corvane::protocol::Json &frame);
    // The relay has handed out every frame it held when the socket opened
    // (they came before this, on messages).
    void caughtUp();
    // true when a socket opened, false whenever the connection is found down.
    void connectionState(bool connected);
    // The relay refused a request as not allowed for this user (401 or 403):
    // its binding of the identity may be gone.
    void refusedAsUser();
    void connectionProblemChanged();

private:
    QCoro::Task<protocol::Json> httpPost(QString path, protocol::Json body);
    QCoro::Task<protocol::Json> httpGet(QString path);
    void noteRefusal(const RelayError &error);
    // GET `path` and read the answer as `Answer`; `operation` names it in the log.
    template <typename Answer>
    QCoro::Task<Fetched<Answer>> fetchAnswer(QString path, QString operation);
    void _log(const QString &message) const;

    void sendConnectionState(bool connected);
    void connectFailed(const QString &userId, const QString &error);
    void listen(RelayConnection *connection, const QString &userId);
    void handleText(const QString &text);
    void handleError(RelayConnection *connection, const QString &userId, const QString &error);
    void handleEnd(RelayConnection *connection, const QString &userId);
    void _reconnect(const QString &userId);
    void cancelReconnectTimer();
    void retire(RelayConnection *connection);
    void abandonOpening();
    void applyTorProxy();
    void setConnectionProblem(const QString &problem);

    RelayClientOptions _options;
    QNetworkAccessManager _network;
    RelayHttp _http;

    // The connection of the latest successful connect(), and the one being
    // opened (owned by its connect() until it settles).
    QPointer<RelayConnection> _relaySocket;
    QPointer<RelayConnection> _openingSocket;
    bool _isConnected = false;
    bool _isReconnecting = false;
    std::optional<QString> _currentUserId;
    // connect() was called and disconnect() has not been since.
    bool _wanted = false;
    QString _connectionProblem;
    QTimer *_reconnectTimer = nullptr;
    // Bumped by every connect() and disconnect(), so an opening that a later
    // call overtook is dropped when it completes.
    quint64 _connectGeneration = 0;
};

} // namespace corvane
