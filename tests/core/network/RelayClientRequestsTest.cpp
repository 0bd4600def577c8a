// Every request the relay link makes, as the bytes that reach the server.
#include "HttpCatcher.h"
#include "TestSupport.h"

#include "crypto/CryptoFFI.h"
#include "network/RelayClient.h"
#include "protocol/RequestSignature.h"

#include <QCoroTask>
#include <QDateTime>

#include <gtest/gtest.h>

namespace corvane {
namespace {

using test::CaughtRequest;
using test::HttpCatcher;
using test::LogCapture;

// kOwnX25519 has 64 characters. The logs shorten it to its first 12 and an ellipsis, giving
// "ab12cd34ef01...".
const QString kOwnId = QStringLiteral("ab12cd34");
const QString kOwnX25519 = QStringLiteral("ab12cd34ef0123456789abcdef0123456789abcdef0123456789abcdef012345");
const QString kOwnEd25519 =
    QStringLiteral("ed25519000000000000000000000000000000000000000000000000000000001");
const QString kPeerId = QStringLiteral("cd34ab12");
// One answer that holds the fields of every reply type, so each case's success path runs and its
// log lines are fixed.
const char *const kEveryAnswer =
    R"({"status":"ok","group_id":"g1","admin_mask":"0f","user_id":"cd34ab12","x25519_public_key":"k",)"
    R"("identity_key":"i","signed_pre_key":"s","signed_pre_key_sig":"g","one_time_pre_keys":[]})";

// One case for the table: a name for the trace, the call to make, and the expected method, target,
// exact body bytes and exact log lines.
struct RequestCase {
    const char *name;
    // This must yield Task<void>. Operations that return a value are wrapped in a co_await lambda
    // or in test::discarding.
    std::function<QCoro::Task<void>(RelayClient &)> call;
    QByteArray method;
    QByteArray target;
    QByteArray body;
    QStringList logs;
};

// "abc" becomes the bytes [97,98,99] in from_sealed_cert, and the ciphertext {1} becomes [1] in
// the body.
protocol::WireTextMessage sampleWireMessage()
{
    protocol::WireTextMessage m;
    m.id = "m3";
    m.to = kPeerId.toStdString();
    m.fromSealedCert = protocol::textToBytes("abc");
    m.ciphertext = {1};
    m.messageNumber = 2;
    return m;
}

std::vector<RequestCase> requestCases()
{
    // One answer that every reader takes: a group's, an identity's and a bundle's.
    const QString okAnswer = QString::fromLatin1(kEveryAnswer);
    // For createGroup the answer's group_id "g1" and admin_mask "0f" show up in its second log
    // line.
    return {
        {"register",
         [](RelayClient &c) { return c.registerUser(kOwnId, kOwnX25519); },
         "POST",
         "/register",
         R"({"user_id":"ab12cd34","public_key":"ab12cd34ef0123456789abcdef0123456789abcdef0123456789abcdef012345"})",
         {"Registering user=ab12cd34 pk=ab12cd34ef01...", "Register response: " + okAnswer}},
        {"registerWithIdentity",
         [](RelayClient &c) { return c.registerWithIdentity(kOwnId, kOwnX25519, kOwnEd25519); },
         "POST",
         "/register/identity",
         R"({"user_id":"ab12cd34","x25519_public_key":"ab12cd34ef0123456789abcdef0123456789abcdef0123456789abcdef012345",)"
         R"("ed25519_public_key":"ed25519000000000000000000000000000000000000000000000000000000001"})",
         {"Registering user=ab12cd34 with identity (x25519=ab12cd34ef01...)",
          "Register with identity response: " + okAnswer}},
        {"uploadPreKeyBundle",
         [](RelayClient &c) {
             return c.uploadPreKeyBundle(kOwnId, QStringLiteral("ik"), QStringLiteral("spk"),
                                         QStringLiteral("sig"),
                                         {QStringLiteral("otk1"), QStringLiteral("otk2")});
         },
         "POST",
         "/prekey/upload",
         R"({"user_id":"ab12cd34","identity_key":"ik","signed_pre_key":"spk","signed_pre_key_sig":"sig",)"
         R"("one_time_pre_keys":["otk1","otk2"]})",
         {"Uploading PreKeyBundle for user=ab12cd34 (2 OTKs)", "PreKeyBundle upload response: " + okAnswer}},
        {"fetchIdentity",
         [](RelayClient &c) -> QCoro::Task<void> { co_await c.fetchIdentity(kPeerId); },
         "GET",
         "/identity/cd34ab12",
         "",
         {"Fetching identity for user=cd34ab12"}},
        {"fetchPreKeyBundle",
         [](RelayClient &c) -> QCoro::Task<void> { co_await c.fetchPreKeyBundle(kPeerId); },
         "GET",
         "/prekey/cd34ab12",
         "",
         {"Fetching PreKeyBundle for user=cd34ab12"}},
        {"createGroup",
         [](RelayClient &c) -> QCoro::Task<void> { co_await c.createGroup(QStringLiteral("g1"), kOwnId); },
         "POST",
         "/group/create",
         R"({"group_id":"g1","creator_user_id":"ab12cd34"})",
         {"Creating group: g1 by ab12cd34", "Group created: g1, admin mask: 0f"}},
        {"sendMessage ratchet",
         [](RelayClient &c) {
             // The ratchet envelope is rewritten as a typed Message. Hex "0aFF" becomes [10,255]
             // (mixed case is read), sender_pk "abc" becomes from_sealed_cert [97,98,99], the
             // empty nonce becomes [], and the timestamp is dropped.
             return c.sendMessage(
                 kPeerId, QStringLiteral(R"({"id":"m1","sender_pk":"abc","ciphertext":"0aFF",)"
                                         R"("nonce":"","message_number":7,"ratchet":true,"timestamp":5})"));
         },
         "POST",
         "/send",
         R"({"type":"Message","id":"m1","to":"cd34ab12","from_sealed_cert":[97,98,99],"ciphertext":[10,255],)"
         R"("nonce":[],"message_number":7})",
         {"Sending message to=cd34ab12 id=m1", "Message sent successfully to=cd34ab12"}},
        {"sendMessage ratchet without optional keys",
         [](RelayClient &c) {
             // When ciphertext, nonce and message_number are absent they default to [], [] and 0.
             // Input key order does not matter, because the body is written in wire order.
             return c.sendMessage(kPeerId,
                                  QStringLiteral(R"({"ratchet":true,"sender_pk":"abc","id":"m1b"})"));
         },
         "POST",
         "/send",
         R"({"type":"Message","id":"m1b","to":"cd34ab12","from_sealed_cert":[97,98,99],"ciphertext":[],)"
         R"("nonce":[],"message_number":0})",
         {"Sending message to=cd34ab12 id=m1b", "Message sent successfully to=cd34ab12"}},
        {"sendMessage legacy envelope",
         [](RelayClient &c) {
             // Without a ratchet flag the envelope is forwarded as JSON with "to" first. Only id,
             // sender_pk, nonce and ciphertext are kept; timestamp and extra are dropped.
             return c.sendMessage(kPeerId, QStringLiteral(R"({"id":"m2","sender_pk":"abc","nonce":"n1",)"
                                                          R"("ciphertext":"c1","timestamp":5,"extra":1})"));
         },
         "POST",
         "/send",
         R"({"to":"cd34ab12","id":"m2","sender_pk":"abc","nonce":"n1","ciphertext":"c1"})",
         {"Sending message to=cd34ab12 id=m2", "Message sent successfully to=cd34ab12"}},
        {"sendMessage envelope without nonce and ciphertext",
         [](RelayClient &c) {
             // With ratchet false and no nonce or ciphertext, both go out as null rather than
             // being left out.
             return c.sendMessage(kPeerId,
                                  QStringLiteral(R"({"ratchet":false,"id":"m2b","sender_pk":"abc"})"));
         },
         "POST",
         "/send",
         R"({"to":"cd34ab12","id":"m2b","sender_pk":"abc","nonce":null,"ciphertext":null})",
         {"Sending message to=cd34ab12 id=m2b", "Message sent successfully to=cd34ab12"}},
        {"sendWireMessage",
         [](RelayClient &c) { return c.sendWireMessage(sampleWireMessage()); },
         "POST",
         "/send",
         R"({"type":"Message","id":"m3","to":"cd34ab12","from_sealed_cert":[97,98,99],"ciphertext":[1],)"
         R"("nonce":[],"message_number":2})",
         {"Sending WireMessage: WireTextMessage", "WireMessage sent successfully"}},
        {"sendPreKeyMessage",
         [](RelayClient &c) {
             // The argument order is ciphertext, ephemeral key, id, sender key and recipient. "FF"
             // becomes ephemeral_key [255], and the sender key "abc" becomes from_sealed_cert
             // [97,98,99].
             return c.sendPreKeyMessage(QStringLiteral("0a1"), QStringLiteral("FF"), QStringLiteral("m4"),
                                        QStringLiteral("abc"), kPeerId);
         },
         "POST",
         "/send",
         R"({"type":"PreKeyMessage","id":"m4","to":"cd34ab12","from_sealed_cert":[97,98,99],)"
         R"("ephemeral_key":[255],"ciphertext":[10],"nonce":[]})",
         {"Sending PreKeyMessage to=cd34ab12 id=m4", "PreKeyMessage sent successfully"}},
        {"sendAck read",
         [](RelayClient &c) {
             // The receipt puts the peer's id under "sender_pk" and logs no lines.
             return test::discarding(c.sendAck(QStringLiteral("m5"), protocol::ReceiptType::read, kPeerId));
         },
         "POST",
         "/ack",
         R"({"message_id":"m5","receipt_type":"read","sender_pk":"cd34ab12"})",
         {}},
        {"sendAck delivered",
         [](RelayClient &c) {
             return test::discarding(c.sendAck(QStringLiteral("m6"), protocol::ReceiptType::delivered, kPeerId));
         },
         "POST",
         "/ack",
         R"({"message_id":"m6","receipt_type":"delivered","sender_pk":"cd34ab12"})",
         {}},
        {"sendTypingIndicator",
         [](RelayClient &c) { return c.sendTypingIndicator(kPeerId, true); },
         "POST",
         "/send",
         R"({"type":"Typing","to":"cd34ab12","is_typing":true})",
         {}},
    };
}

// One catcher and one client serve every case. For each case the requests are cleared and a fresh
// LogCapture is taken, so exactly one request and only that case's log lines are checked.
TEST(RelayClientRequests, SendsEachBodyInWireOrderAndLogsItsLines)
{
    HttpCatcher catcher;
    catcher.answer.body = kEveryAnswer;
    RelayClient client(test::optionsFor(catcher.address()));
    for (const RequestCase &c : requestCases()) {
        SCOPED_TRACE(c.name);
        catcher.requests.clear();
        LogCapture logs;
        QCoro::waitFor(c.call(client));

        ASSERT_EQ(catcher.requests.size(), 1);
        const CaughtRequest &request = catcher.requests.front();
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.target, c.target);
        EXPECT_EQ(request.body.toStdString(), c.body.toStdString());
        // Only POST requests carry a JSON content type; GETs have no content-type header.
        EXPECT_EQ(request.header("content-type"),
                  c.method == "POST" ? QByteArray("application/json") : QByteArray());
        // This client has no signer, so no request may carry a signature header.
        EXPECT_FALSE(request.headers.contains("x-corvane-signature"));
        EXPECT_EQ(logs.lines(), c.logs);
    }
}

TEST(RelayClientRequests, FetchesHandBackTheRelaysAnswer)
{
    HttpCatcher catcher;
    // Only the fields of an identity reply, in a fixed order.
    catcher.answer.body = R"({"status":"ok","user_id":"cd34ab12","x25519_public_key":"k"})";
    RelayClient client(test::optionsFor(catcher.address()));
    const auto identity = QCoro::waitFor(client.fetchIdentity(kPeerId));
    ASSERT_TRUE(identity.has_value());
    // toJson must reproduce the relay's answer byte for byte, including key order.
    EXPECT_EQ(identity->toJson().dump(), R"({"status":"ok","user_id":"cd34ab12","x25519_public_key":"k"})");
}

// A signed request as the relay checks it: the user, a fresh timestamp, and an
// Ed25519 signature over method, target, timestamp and the body's hash.
void expectSigned(const CaughtRequest &request, const CryptoFFI &crypto, const QString &userId,
                  const QString &ed25519Public)
{
    SCOPED_TRACE(request.method.toStdString() + " " + request.target.toStdString());
    EXPECT_EQ(request.header("x-corvane-user"), userId.toUtf8());
    const QByteArray timestamp = request.header("x-corvane-timestamp");
    // The timestamp is in milliseconds since the epoch and must be within 60000 ms of the test's
    // clock.
    EXPECT_LT(std::abs(timestamp.toLongLong() - QDateTime::currentMSecsSinceEpoch()), 60000);
    // The text is rebuilt with the same requestSigningText from the request as caught. A pass
    // therefore shows that the header values and the body sent match what was signed.
    const std::string text =
        protocol::requestSigningText(request.method.toStdString(), request.target.toStdString(),
                                     timestamp.toStdString(), request.body.toStdString());
    EXPECT_TRUE(crypto.verify(QString::fromStdString(text),
                              QString::fromUtf8(request.header("x-corvane-signature")), ed25519Public));
}

TEST(RelayClientRequests, SignsRequestsAndTheUpgradeOnceTheIdentityIsKnown)
{
    CryptoFFI crypto(QStringList{QStringLiteral(CORVANE_TEST_CRYPTO_LIBRARY)});
    ASSERT_TRUE(crypto.isAvailable());
    const CryptoMap identity = crypto.generateIdentity();
    // The user id is the first 8 characters of the new x25519 public key.
    const QString userId = identity.value(QStringLiteral("x25519_public")).left(8);

    HttpCatcher catcher;
    RelayClient client(test::optionsFor(catcher.address()));
    client.setRequestSigner(
        makeRequestSigner(crypto, userId, identity.value(QStringLiteral("ed25519_secret"))));
    // These become requests 0 and 1: a POST with a body and a GET without one, so signing is
    // checked for both.
    QCoro::waitFor(client.sendAck(QStringLiteral("m1"), protocol::ReceiptType::read, kPeerId));
    QCoro::waitFor(client.fetchPreKeyBundle(kPeerId));
    // The upgrade fetches a challenge and names it; the catcher's answer
    // refuses the upgrade itself, only its request matters here.
    catcher.answer.body = R"({"status":"ok","challenge":"c0ffee"})";
    QCoro::waitFor(client.connect(userId));
    client.disconnect();

    // Four requests are expected: ack, pre-key fetch, challenge and the WebSocket upgrade.
    ASSERT_EQ(catcher.requests.size(), 4);
    EXPECT_EQ(catcher.requests[2].target, "/ws/challenge");
    // The client stores receipts before it acknowledges them: the relay keeps them until then; and it
    // asks to be told when the stored frames are through.
    EXPECT_EQ(catcher.requests[3].target,
              "/ws?user_id=" + userId.toUtf8() + "&challenge=c0ffee&receipt_acks=1&caught_up=1");
    EXPECT_EQ(catcher.requests[3].header("upgrade").toLower(), "websocket");
    // Every request, the upgrade included, must carry a signature that verifies against the user's
    // ed25519 public key.
    for (const CaughtRequest &request : catcher.requests) {
        expectSigned(request, crypto, userId, identity.value(QStringLiteral("ed25519_public")));
    }

    // Once the signer is removed, later requests go out unsigned.
    client.setRequestSigner(std::nullopt);
    QCoro::waitFor(client.sendTypingIndicator(kPeerId, false));
    EXPECT_FALSE(catcher.requests.back().headers.contains("x-corvane-signature"));
}

} // namespace
} // namespace corvane
