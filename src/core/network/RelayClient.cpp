/*
 * Runs the relay client's HTTP requests and its Tor and signing setup. Every request goes through
 * httpPost or httpGet, which call RelayHttp on the relay's URL and emit refusedAsUser on a 401 or
 * 403 before rethrowing. The public operations build a protocol body, post or get it on a route,
 * and then handle failure in one of three ways. Some only log it, some turn it into a result value
 * (bindIdentity, fetchAnswer, the acknowledgements), and the send operations rethrow it. The proxy
 * and signer live in both the network manager and RelayHttp, so every change goes to both.
 */
#include "network/RelayClient.h"

#include "logging/Log.h"
#include "network/RelayError.h"
#include "network/SendBodies.h"

#include "protocol/AccountBodies.h"
#include "protocol/Routes.h"

#include <QNetworkProxy>
#include <QTimer>
#include <QWebSocket>

#include <exception>

namespace corvane {
namespace {

using protocol::Json;

QString text(const Json &json)
{
    return QString::fromStdString(json.dump());
}

QString errorText(const std::exception &error)
{
    return QString::fromUtf8(error.what());
}

// A value as a log line shows it: texts as they are, absent as "null".
QString shown(const Json &object, const char *key)
{
    // A missing key is shown as the text null, so a log line always has something after "id=".
    auto it = object.find(key);
    if (it == object.end()) {
        return QStringLiteral("null");
    }
    // Strings are shown without JSON quotes and anything else as dumped JSON. An id "abc" shows as
    // abc, and an id 7 shows as 7.
    return it->is_string() ? QString::fromStdString(it->get<std::string>()) : text(*it);
}

QString route(std::string_view path)
{
    // The size is passed explicitly because a string_view need not end in a null character.
    return QString::fromLatin1(path.data(), static_cast<qsizetype>(path.size()));
}

bool statusIsOk(const Json &answer)
{
    // Any non-object answer, such as an array or a bare string, counts as not ok.
    if (!answer.is_object()) {
        return false;
    }
    auto it = answer.find("status");
    // Only the exact string "ok" passes; "OK", true or a missing status all fail.
    return it != answer.end() && it->is_string() && it->get<std::string>() == "ok";
}

} // namespace

RelayClient::RelayClient(RelayClientOptions options, QObject *parent)
    : QObject(parent), _options(std::move(options)), _http(_network, _options.transferTimeout)
{
    // The signer moves into RelayHttp. The reset leaves _options.signer empty rather than holding
    // a moved-from value, so RelayHttp holds the only signer.
    _http.setSigner(std::move(_options.signer));
    _options.signer.reset();
    _http.setTls(_options.tls);
    applyTorProxy();
}

void RelayClient::applyTorProxy()
{
    // With Tor off the manager gets a default QNetworkProxy, giving up the SOCKS5 route.
    _network.setProxy(_options.torProxy ? _options.torProxy->networkProxy() : QNetworkProxy());
    // No connection made the other way may be used again.
    _network.clearConnectionCache();
    // RelayHttp gets the proxy too, since it keeps its own copy alongside the manager's setting.
    _http.setTorProxy(_options.torProxy);
}

void RelayClient::setTorProxy(std::optional<TorProxy> proxy)
{
    // Setting the same proxy again closes nothing, logs nothing and leaves any connection problem
    // as it is.
    if (proxy == _options.torProxy) {
        return;
    }
    _options.torProxy = std::move(proxy);
    applyTorProxy();
    _log(_options.torProxy ? QString(QStringLiteral("Tor mode on: relay reached through ") + _options.torProxy->toString())
                           : QStringLiteral("Tor mode off"));
    // An earlier problem such as an unreachable proxy belonged to the old route, so it is cleared.
    setConnectionProblem({});
    if (_isConnected) {
        // The open socket goes the old way: down until the new one is open.
        _isConnected = false;
        sendConnectionState(false);
    }
    // Without a user id from an earlier connect() there is nothing to reopen, so the socket stays
    // down until connect() is called.
    if (_wanted && _currentUserId) {
        connect(*_currentUserId); // replaces what is open; runs on by itself
    }
}

void RelayClient::setConnectionProblem(const QString &problem)
{
    // The signal fires only on a real change, so setting the same text twice emits once.
    if (problem != _connectionProblem) {
        _connectionProblem = problem;
        Q_EMIT connectionProblemChanged();
    }
}

RelayClient::~RelayClient() = default;

void RelayClient::setRequestSigner(std::optional<RequestSigner> signer)
{
    // The signer goes only to RelayHttp; _options.signer stays empty after construction.
    _http.setSigner(std::move(signer));
}

void RelayClient::_log(const QString &message) const
{
    log(QStringLiteral("RelayClient"), message);
}

QCoro::Task<Json> RelayClient::httpPost(QString path, Json body)
{
    try {
        // The task is made before the await, so a throw from making it or from awaiting it lands
        // in the same catch.
        auto posting = _http.post(_options.relay.httpUrl(path), std::move(body));
        co_return co_await posting;
    } catch (const RelayError &e) {
        noteRefusal(e);
        // The refusal is only noted here; the caller still receives the original RelayError.
        throw;
    }
}

QCoro::Task<Json> RelayClient::httpGet(QString path)
{
    try {
        auto getting = _http.get(_options.relay.httpUrl(path));
        co_return co_await getting;
    } catch (const RelayError &e) {
        noteRefusal(e);
        throw;
    }
}

void RelayClient::noteRefusal(const RelayError &error)
{
    // Only 401 and 403 count as a refusal of this user. A 404 or 500 emits nothing.
    if (error.status() == 401 || error.status() == 403) {
        Q_EMIT refusedAsUser();
    }
}

QCoro::Task<void> RelayClient::registerUser(QString userId, QString x25519PublicKey)
{
    try {
        // Only a prefix of the key reaches the log, and every failure is swallowed after a
        // warning.
        _log(QStringLiteral("Registering user=") + userId + QStringLiteral(" pk=") +
             keyPrefix(x25519PublicKey) + QStringLiteral("..."));
        const protocol::RegisterRequest body{userId.toStdString(), x25519PublicKey.toStdString()};
        const Json answer = co_await httpPost(route(protocol::route::kRegister), body.toJson());
        _log(QStringLiteral("Register response: ") + text(answer));
    } catch (const std::exception &e) {
        _log(QStringLiteral("WARNING: register failed (server may be down): ") + errorText(e));
    }
}

QCoro::Task<void> RelayClient::registerWithIdentity(QString userId, QString x25519PublicKey,
                                                    QString ed25519PublicKey)
{
    // The binding's result is dropped, so a refusal here leaves only a log line.
    co_await bindIdentity(std::move(userId), std::move(x25519PublicKey), std::move(ed25519PublicKey));
}

QCoro::Task<IdentityBinding> RelayClient::bindIdentity(QString userId, QString x25519PublicKey,
                                                       QString ed25519PublicKey)
{
    // The binding starts unbound with no error, status or clock offset, and each path below fills
    // in only what it knows.
    IdentityBinding binding;
    try {
        _log(QStringLiteral("Registering user=") + userId + QStringLiteral(" with identity (x25519=") +
             keyPrefix(x25519PublicKey) + QStringLiteral("...)"));
        const protocol::IdentityRegistration body{userId.toStdString(), x25519PublicKey.toStdString(),
                                                  ed25519PublicKey.toStdString()};
        const Json answer = co_await httpPost(route(protocol::route::kRegisterIdentity), body.toJson());
        _log(QStringLiteral("Register with identity response: ") + text(answer));
        // A successful HTTP reply still counts as bound only when its status is "ok". Anything
        // else keeps the whole answer as the error text.
        binding.bound = statusIsOk(answer);
        if (!binding.bound) {
            binding.error = QStringLiteral("the relay answered ") + text(answer);
        }
    } catch (const RelayError &e) {
        _log(QStringLiteral("WARNING: registerWithIdentity failed (server may be down): ") + errorText(e));
        binding.error = errorText(e);
        // The HTTP status is kept so claimIdentity can tell a taken id (409) from other failures.
        binding.status = e.status();
        // A refused signature with the relay's clock far from ours: the
        // timestamp was outside the relay's window.
        if (e.status() == 401 && e.relayTime()) {
            // The offset is the relay's time minus ours. A relay 90 s ahead gives +90000 ms, which
            // is recorded; one 30 s off is under a minute and is left unset.
            const auto offset = std::chrono::milliseconds(QDateTime::currentDateTimeUtc().msecsTo(*e.relayTime()));
            if (std::chrono::abs(offset) >= std::chrono::minutes(1)) {
                binding.clockOffset = offset;
            }
        }
    } catch (const std::exception &e) {
        _log(QStringLiteral("WARNING: registerWithIdentity failed (server may be down): ") + errorText(e));
        // Failures that are not RelayError carry no status, so status keeps its default and
        // claimIdentity reports unanswered.
        binding.error = errorText(e);
    }
    co_return binding;
}

QCoro::Task<RelayClient::ClaimResult> RelayClient::claimIdentity(QString userId, QString x25519PublicKey,
                                                                 QString ed25519PublicKey)
{
    auto binding = bindIdentity(std::move(userId), std::move(x25519PublicKey), std::move(ed25519PublicKey));
    const IdentityBinding bound = co_await binding;
    if (bound.bound) {
        co_return ClaimResult::claimed;
    }
    // Only a 409 means the id is held by someone else. Every other failure, including 401, is
    // reported as unanswered.
    co_return bound.status == 409 ? ClaimResult::taken : ClaimResult::unanswered;
}

QCoro::Task<void> RelayClient::uploadPreKeyBundle(QString userId, QString identityKey, QString signedPreKey,
                                                  QString signedPreKeySignature, QStringList oneTimePreKeys)
{
    try {
        _log(QStringLiteral("Uploading PreKeyBundle for user=") + userId + QStringLiteral(" (") +
             QString::number(oneTimePreKeys.size()) + QStringLiteral(" OTKs)"));
        protocol::PreKeyBundleUpload body;
        body.userId = userId.toStdString();
        body.identityKey = identityKey.toStdString();
        body.signedPreKey = signedPreKey.toStdString();
        body.signedPreKeySig = signedPreKeySignature.toStdString();
        // The one-time keys are copied in list order, and an empty list uploads none.
        for (const QString &key : oneTimePreKeys) {
            body.oneTimePreKeys.push_back(key.toStdString());
        }
        const Json answer = co_await httpPost(route(protocol::route::kPreKeyUpload), body.toJson());
        _log(QStringLiteral("PreKeyBundle upload response: ") + text(answer));
    } catch (const std::exception &e) {
        _log(QStringLiteral("WARNING: uploadPreKeyBundle failed (server may be down): ") + errorText(e));
    }
}

template <typename Answer>
QCoro::Task<RelayClient::Fetched<Answer>> RelayClient::fetchAnswer(QString path, QString operation)
{
    // Every field starts at its default. A 2xx answer whose status is not "ok" comes back with no
    // answer, notFound false and no rate limit.
    Fetched<Answer> fetched;
    try {
        Json answer = co_await httpGet(path);
        if (statusIsOk(answer)) {
            fetched.answer = Answer::fromJson(answer);
        }
    } catch (const RelayError &e) {
        // notFound is set only for a 404, so callers can tell "no such record" apart from a relay
        // that could not be asked.
        fetched.notFound = e.status() == 404;
        if (e.isRateLimited()) {
            // A 429 without a Retry-After value still asks the caller to wait one second.
            fetched.rateLimited = e.retryAfter().value_or(std::chrono::seconds(1));
        }
        _log(QStringLiteral("WARNING: ") + operation + QStringLiteral(" failed (server may be down): ") +
             errorText(e));
    } catch (const std::exception &e) {
        _log(QStringLiteral("WARNING: ") + operation + QStringLiteral(" failed (server may be down): ") +
             errorText(e));
    }
    co_return fetched;
}

QCoro::Task<std::optional<protocol::IdentityAnswer>> RelayClient::fetchIdentity(QString userId)
{
    auto fetching = lookUpIdentity(std::move(userId));
    // The notFound and rate-limit details are dropped, so a missing record and an unreachable
    // relay both give nullopt.
    co_return (co_await fetching).answer;
}

QCoro::Task<RelayClient::Fetched<protocol::IdentityAnswer>> RelayClient::lookUpIdentity(QString userId)
{
    _log(QStringLiteral("Fetching identity for user=") + userId);
    // The user id is appended to the route prefix as it is, with nothing added between them.
    auto fetching = fetchAnswer<protocol::IdentityAnswer>(route(protocol::route::kIdentityPrefix) + userId,
                                                          QStringLiteral("fetchIdentity"));
    co_return co_await fetching;
}

QCoro::Task<std::optional<protocol::PreKeyBundleAnswer>> RelayClient::fetchPreKeyBundle(QString userId)
{
    auto fetching = lookUpPreKeyBundle(std::move(userId));
    co_return (co_await fetching).answer;
}

QCoro::Task<RelayClient::Fetched<protocol::PreKeyBundleAnswer>> RelayClient::lookUpPreKeyBundle(QString userId)
{
    _log(QStringLiteral("Fetching PreKeyBundle for user=") + userId);
    auto fetching = fetchAnswer<protocol::PreKeyBundleAnswer>(route(protocol::route::kPreKeyPrefix) + userId,
                                                              QStringLiteral("fetchPreKeyBundle"));
    co_return co_await fetching;
}

QCoro::Task<std::optional<protocol::GroupCreatedAnswer>> RelayClient::createGroup(QString groupId,
                                                                                   QString creatorUserId)
{
    try {
        _log(QStringLiteral("Creating group: ") + groupId + QStringLiteral(" by ") + creatorUserId);
        const protocol::GroupCreateRequest body{groupId.toStdString(), creatorUserId.toStdString()};
        Json answer = co_await httpPost(route(protocol::route::kGroupCreate), body.toJson());
        // A 2xx answer without status "ok" falls through to nullopt like a failure, with nothing
        // logged.
        if (statusIsOk(answer)) {
            protocol::GroupCreatedAnswer created = protocol::GroupCreatedAnswer::fromJson(answer);
            _log(QStringLiteral("Group created: ") + groupId + QStringLiteral(", admin mask: ") +
                 QString::fromStdString(created.adminMask));
            co_return created;
        }
    } catch (const std::exception &e) {
        _log(QStringLiteral("ERROR: createGroup failed: ") + errorText(e));
    }
    co_return std::nullopt;
}

QCoro::Task<void> RelayClient::sendMessage(QString to, QString envelopeJson)
{
    try {
        // A parse failure of the envelope text is logged and rethrown like a failed post.
        const Json envelope = parseEnvelope(envelopeJson.toStdString());
        _log(QStringLiteral("Sending message to=") + to + QStringLiteral(" id=") + shown(envelope, "id"));
        const auto ratchet = envelope.find("ratchet");
        // Only a JSON boolean true selects the ratchet form. The string "true", the number 1 or a
        // missing key use the plain envelope body.
        const bool isRatchet = ratchet != envelope.end() && ratchet->is_boolean() && ratchet->get<bool>();
        Json body = isRatchet ? wireTextMessageFromEnvelope(to.toStdString(), envelope).toJson()
                              : envelopeSendBody(to.toStdString(), envelope);
        co_await httpPost(route(protocol::route::kSend), std::move(body));
        _log(QStringLiteral("Message sent successfully to=") + to);
    } catch (const std::exception &e) {
        _log(QStringLiteral("ERROR: sendMessage failed: ") + errorText(e));
        // The send operations rethrow after logging, unlike the registration and fetch calls.
        throw;
    }
}

QCoro::Task<void> RelayClient::sendWireMessage(protocol::WireTextMessage message)
{
    try {
        _log(QStringLiteral("Sending WireMessage: ") + QString::fromUtf8(message.kindName()));
        co_await httpPost(route(protocol::route::kSend), message.toJson());
        _log(QStringLiteral("WireMessage sent successfully"));
    } catch (const std::exception &e) {
        _log(QStringLiteral("ERROR: sendWireMessage failed: ") + errorText(e));
        throw;
    }
}

QCoro::Task<void> RelayClient::sendPreKeyMessage(QString ciphertextHex, QString ephemeralKeyHex,
                                                 QString messageId, QString senderPublicKey, QString to,
                                                 std::optional<QString> oneTimePreKey)
{
    protocol::PreKeyMessage message;
    try {
        // Building the message can throw. That failure logs the same "Sending" line the other
        // overload would write, then the error, and rethrows.
        message = preKeyMessage(ciphertextHex.toStdString(), ephemeralKeyHex.toStdString(), messageId.toStdString(),
                                senderPublicKey.toStdString(), to.toStdString());
    } catch (const std::exception &e) {
        _log(QStringLiteral("Sending PreKeyMessage to=") + to + QStringLiteral(" id=") + messageId);
        _log(QStringLiteral("ERROR: sendPreKeyMessage failed: ") + errorText(e));
        throw;
    }
    // The one-time pre-key field is set only when the caller gives one; otherwise the built
    // message keeps its default.
    if (oneTimePreKey) {
        message.oneTimePreKey = oneTimePreKey->toStdString();
    }
    // Posting is left to the overload taking a built message, so both entry points log and post
    // the same way.
    auto posting = sendPreKeyMessage(std::move(message));
    co_await posting;
}

QCoro::Task<void> RelayClient::sendPreKeyMessage(protocol::PreKeyMessage message)
{
    try {
        _log(QStringLiteral("Sending PreKeyMessage to=") + QString::fromStdString(message.to) +
             QStringLiteral(" id=") + QString::fromStdString(message.id));
        co_await httpPost(route(protocol::route::kSend), message.toJson());
        _log(QStringLiteral("PreKeyMessage sent successfully"));
    } catch (const std::exception &e) {
        _log(QStringLiteral("ERROR: sendPreKeyMessage failed: ") + errorText(e));
        throw;
    }
}

namespace {

// A refusal with a 4xx status stays a refusal however often it is repeated,
// except "timeout" and "too many" (the relay has no room for the receipt
// yet): those, like 5xx and no answer, are tried again. Acknowledgements go
// out one at a time, so one that can never be taken must not hold up the rest.
RelayClient::AckResult ackFailure(const std::exception &e)
{
    // Anything that is not a RelayError maps to status 0, which counts as unanswered and is tried
    // again.
    const auto *relayError = dynamic_cast<const RelayError *>(&e);
    return RelayClient::ackFailureOf(relayError ? relayError->status() : 0);
}

} // namespace

RelayClient::AckResult RelayClient::ackFailureOf(int status)
{
    // For example, 404 is refused, while 408, 429, 500 and 0 are unanswered. A 3xx status also
    // falls outside 400..499 and counts as unanswered.
    const bool final = status >= 400 && status < 500 && status != 408 && status != 429;
    return final ? AckResult::refused : AckResult::unanswered;
}

QCoro::Task<RelayClient::AckResult> RelayClient::sendAck(QString messageId, protocol::ReceiptType receiptType,
                                                         QString senderUserId)
{
    try {
        protocol::AckRequest ack;
        ack.messageId = messageId.toStdString();
        ack.receiptType = receiptType;
        ack.senderUserId = senderUserId.toStdString();
        co_await httpPost(route(protocol::route::kAck), ack.toJson());
        // Any successful post counts as accepted; the answer body is not read.
        co_return AckResult::accepted;
    } catch (const std::exception &e) {
        _log(QStringLiteral("WARNING: sendAck failed: ") + errorText(e));
        co_return ackFailure(e);
    }
}

QCoro::Task<RelayClient::AckResult> RelayClient::acknowledgeReceipt(QString userId, QString messageId)
{
    try {
        // The body is built by hand with the keys user_id and message_id rather than from a
        // protocol type.
        Json body = Json::object();
        body["user_id"] = userId.toStdString();
        body["message_id"] = messageId.toStdString();
        co_await httpPost(route(protocol::route::kAckReceipt), std::move(body));
        co_return AckResult::accepted;
    } catch (const std::exception &e) {
        _log(QStringLiteral("WARNING: acknowledgeReceipt failed: ") + errorText(e));
        co_return ackFailure(e);
    }
}

QCoro::Task<std::optional<protocol::PreKeyStatusAnswer>> RelayClient::fetchPreKeyStatus(QString userId)
{
    // Unlike the other lookups, nothing is logged before this fetch; only a failure reaches the
    // log.
    auto fetching = fetchAnswer<protocol::PreKeyStatusAnswer>(route(protocol::route::kPreKeyStatusPrefix) + userId,
                                                              QStringLiteral("fetchPreKeyStatus"));
    co_return (co_await fetching).answer;
}

QCoro::Task<void> RelayClient::sendTypingIndicator(QString to, bool isTyping)
{
    try {
        protocol::TypingMessage typing;
        typing.to = to.toStdString();
        typing.isTyping = isTyping;
        // Typing notices go to the same send route, and a failure is only logged and never thrown.
        co_await httpPost(route(protocol::route::kSend), typing.toJson());
    } catch (const std::exception &e) {
        _log(QStringLiteral("WARNING: sendTypingIndicator failed: ") + errorText(e));
    }
}

} // namespace corvane
