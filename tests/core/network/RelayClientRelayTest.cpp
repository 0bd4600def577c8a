// Two clients talking through the real relay binary.
#include "RelayFixture.h"
#include "TestSupport.h"

#include "network/RelayTls.h"
#include "protocol/Frames.h"

#include <QCoroTask>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <iostream>

namespace corvane {
namespace {

using protocol::Json;
using test::LogCapture;
using test::waitUntil;

using User = test::RelayUser;

// Builds on RelayFixture, which supplies alice, bob, crypto and the running relay. SetUp returns
// early when ready() is false, and both client pointers then stay null.
class RelayClientWithRelay : public test::RelayFixture {
protected:
    void SetUp() override
    {
        RelayFixture::SetUp();
        if (!ready()) {
            return;
        }
        aliceClient = makeClient(alice);
        bobClient = makeClient(bob);
    }

    // Frames for one client, decoded.
    static QList<Json> framesOf(const QSignalSpy &spy)
    {
        QList<Json> frames;
        for (const auto &args : spy) {
            // Each spy entry holds one emission's arguments. Argument 0 is the decoded Json frame,
            // so the list keeps the order in which the frames were emitted.
            frames.append(args.at(0).value<Json>());
        }
        return frames;
    }

    // These are made in SetUp, one per user. They stay null when the fixture was not ready.
    std::unique_ptr<RelayClient> aliceClient;
    std::unique_ptr<RelayClient> bobClient;
};

// Covers registration, pre-keys, groups, the five frame kinds, receipts, offline storage and
// refusals in one run. Later steps rely on the registrations and the group made earlier, so the
// order matters.
TEST_F(RelayClientWithRelay, TwoUsersExchangeEveryKindOfFrame)
{
    // Captures log lines from here on. Both registrations must log an "ok" response, which gives a
    // count of 2; on failure the captured lines are printed.
    LogCapture logs;
    QCoro::waitFor(aliceClient->registerWithIdentity(alice.id, alice.x25519(), alice.ed25519()));
    QCoro::waitFor(bobClient->registerWithIdentity(bob.id, bob.x25519(), bob.ed25519()));
    EXPECT_EQ(logs.countStartingWith(QStringLiteral("Register with identity response: {\"status\":\"ok\"")),
              2)
        << logs.lines().join('\n').toStdString();

    // Bob's pre-keys, fetched back by Alice.
    const QString signedPreKey = crypto.generateKeypair().value(QStringLiteral("public_key"));
    // Bob signs the signed pre-key with his ed25519 secret. Alice must get both strings back
    // unchanged from the relay.
    const QString signature = crypto.sign(signedPreKey, bob.keys.value(QStringLiteral("ed25519_secret")));
    const QStringList oneTime = {crypto.generateKeypair().value(QStringLiteral("public_key")),
                                 crypto.generateKeypair().value(QStringLiteral("public_key"))};
    QCoro::waitFor(bobClient->uploadPreKeyBundle(bob.id, bob.ed25519(), signedPreKey, signature, oneTime));
    const auto identity = QCoro::waitFor(aliceClient->fetchIdentity(bob.id));
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->x25519PublicKey, bob.x25519().toStdString());
    const auto bundle = QCoro::waitFor(aliceClient->fetchPreKeyBundle(bob.id));
    ASSERT_TRUE(bundle.has_value());
    EXPECT_EQ(bundle->identityKey, bob.ed25519().toStdString());
    EXPECT_EQ(bundle->signedPreKey, signedPreKey.toStdString());
    EXPECT_EQ(bundle->signedPreKeySig, signature.toStdString());
    // Only the first one-time key is compared. The ASSERT keeps the [0] index from running on an
    // empty list.
    ASSERT_FALSE(bundle->oneTimePreKeys.empty());
    EXPECT_EQ(bundle->oneTimePreKeys[0], oneTime[0].toStdString());

    // Alice creates "group-1" here. The refusal checks near the end rely on this id already
    // existing.
    const auto group = QCoro::waitFor(aliceClient->createGroup(QStringLiteral("group-1"), alice.id));
    ASSERT_TRUE(group.has_value());
    EXPECT_EQ(group->groupId, "group-1");
    EXPECT_EQ(group->adminMask.size(), 32u);

    // The spies are attached before connecting, so frames handed out while a connection is
    // replaying are not missed.
    QSignalSpy aliceFrames(aliceClient.get(), &RelayClient::messages);
    QSignalSpy bobFrames(bobClient.get(), &RelayClient::messages);
    QCoro::waitFor(aliceClient->connect(alice.id));
    QCoro::waitFor(bobClient->connect(bob.id));
    ASSERT_TRUE(aliceClient->isConnected());
    ASSERT_TRUE(bobClient->isConnected());

    const std::string aliceKey = alice.x25519().toStdString();
    // A ratchet envelope with no timestamp. Bob must still see ciphertext "0aff", message number 7
    // and a timestamp on the stored frame.
    const QString ratchetEnvelope = QString::fromStdString(Json{
        {"id", "r1"},
        {"sender_pk", aliceKey},
        {"ciphertext", "0aff"},
        {"nonce", ""},
        {"message_number", 7},
        {"ratchet", true}}.dump());
    ASSERT_TRUE(test::completes(aliceClient->sendMessage(bob.id, ratchetEnvelope)));
    // Built directly as a wire message. Its ciphertext bytes {1, 2} reach Bob as the hex text
    // "0102".
    protocol::WireTextMessage wire;
    wire.id = "w1";
    wire.to = bob.id.toStdString();
    wire.fromSealedCert = protocol::textToBytes(aliceKey);
    wire.ciphertext = {1, 2};
    wire.messageNumber = 3;
    ASSERT_TRUE(test::completes(aliceClient->sendWireMessage(wire)));
    // The arguments are ciphertext "c0ffee", ephemeral key "ee00", id "p1", sender key and
    // recipient, matching the checks on the third stored frame.
    ASSERT_TRUE(test::completes(aliceClient->sendPreKeyMessage(
        QStringLiteral("c0ffee"), QStringLiteral("ee00"), QStringLiteral("p1"), alice.x25519(), bob.id)));
    // A legacy envelope with no ratchet flag. Its nonce and ciphertext text must pass through
    // unchanged.
    const QString legacyEnvelope = QString::fromStdString(Json{
        {"id", "l1"},
        {"sender_pk", aliceKey},
        {"nonce", "n-text"},
        {"ciphertext", "c-text"},
        {"timestamp", 1}}.dump());
    ASSERT_TRUE(test::completes(aliceClient->sendMessage(bob.id, legacyEnvelope)));
    QCoro::waitFor(aliceClient->sendTypingIndicator(bob.id, true));
    // Waits for four stored messages plus one typing notice. waitUntil polls until the count
    // matches or gives up, and the ASSERT then prints the count reached.
    ASSERT_TRUE(waitUntil([&] { return bobFrames.size() == 5; })) << bobFrames.size();

    // Stored frames keep their order; the typing notice is not stored and
    // may overtake them while Bob's connection is still replaying.
    QList<Json> frames;
    QList<Json> typing;
    // The typing frame is split off because its position among the stored frames can vary. The
    // four messages must then appear in send order: r1, w1, p1, l1.
    for (const Json &frame : framesOf(bobFrames)) {
        (protocol::frameKind(frame) == protocol::FrameKind::typing ? typing : frames).append(frame);
    }
    ASSERT_EQ(frames.size(), 4);
    ASSERT_EQ(typing.size(), 1);
    // Each call reparses the frame, so every check reads a fresh MessageFrame.
    const auto message = [&](int i) { return protocol::MessageFrame::fromJson(frames[i]); };
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(frames[i].dump());
        EXPECT_EQ(protocol::frameKind(frames[i]), protocol::FrameKind::message);
        EXPECT_EQ(message(i).senderPk, aliceKey);
        // Every stored frame has a timestamp, including r1 and w1, which were sent without one.
        EXPECT_TRUE(message(i).timestamp.has_value());
    }
    EXPECT_EQ(message(0).id, "r1");
    EXPECT_EQ(message(0).ciphertext, "0aff");
    EXPECT_EQ(message(0).messageNumber, 7);
    EXPECT_FALSE(message(0).isPreKeyMessage());
    EXPECT_EQ(message(1).id, "w1");
    EXPECT_EQ(message(1).ciphertext, "0102");
    EXPECT_EQ(message(2).id, "p1");
    EXPECT_EQ(message(2).ciphertext, "c0ffee");
    EXPECT_EQ(message(2).ephemeralKey, "ee00");
    EXPECT_EQ(message(3).id, "l1");
    EXPECT_EQ(message(3).nonce, "n-text");
    EXPECT_EQ(message(3).ciphertext, "c-text");
    EXPECT_EQ(protocol::TypingFrame::fromJson(typing[0]).senderPk, aliceKey);
    EXPECT_TRUE(protocol::TypingFrame::fromJson(typing[0]).isTyping);

    // Receipts travel back to the sender.
    QCoro::waitFor(bobClient->sendAck(QStringLiteral("r1"), protocol::ReceiptType::delivered, alice.id));
    // Bob sends a delivered receipt and then a read receipt for r1, both addressed to Alice. They
    // come back to her as receipt frames naming Bob in sender_id.
    QCoro::waitFor(bobClient->sendAck(QStringLiteral("r1"), protocol::ReceiptType::read, alice.id));
    ASSERT_TRUE(waitUntil([&] { return aliceFrames.size() == 2; }));
    const QList<Json> receipts = framesOf(aliceFrames);
    // This is the shared tail of both expected dumps. Comparing whole dump strings checks key
    // order as well as values.
    const std::string from = R"(,"sender_id":")" + bob.id.toStdString() + R"("})";
    EXPECT_EQ(receipts[0].dump(), R"({"type":"receipt","message_id":"r1","receipt_type":"delivered")" + from);
    EXPECT_EQ(receipts[1].dump(), R"({"type":"receipt","message_id":"r1","receipt_type":"read")" + from);

    // Frames stored while Bob is away arrive as soon as he is back.
    bobClient->disconnect();
    ASSERT_TRUE(waitUntil([&] { return !bobClient->isConnected(); }));
    bobFrames.clear();
    // Resends the same wire message with id "w1" while Bob is offline. The relay has to store it
    // until he returns.
    ASSERT_TRUE(test::completes(aliceClient->sendWireMessage(wire)));
    QCoro::waitFor(bobClient->connect(bob.id));
    // Frames Bob has not acknowledged before may be handed out again ahead of it.
    ASSERT_TRUE(waitUntil([&] {
        for (const auto &frame : framesOf(bobFrames)) {
            if (frame.value("id", "") == "w1") {
                return true;
            }
        }
        return false;
    })) << "the frame stored while Bob was away did not arrive";

    // The relay's refusals reach the caller as each operation promises.
    logs.clear();
    // "00000000" names no user registered in this test. The fetch yields an empty optional and
    // exactly one warning.
    EXPECT_FALSE(QCoro::waitFor(aliceClient->fetchIdentity(QStringLiteral("00000000"))).has_value());
    EXPECT_EQ(
        logs.countStartingWith(QStringLiteral("WARNING: fetchIdentity failed (server may be down): GET ")),
        1);
    // "group-1" already exists, so a second creation is refused. It returns an empty optional and
    // logs one error.
    EXPECT_FALSE(QCoro::waitFor(aliceClient->createGroup(QStringLiteral("group-1"), alice.id)).has_value());
    EXPECT_EQ(logs.countStartingWith(QStringLiteral("ERROR: createGroup failed: POST ")), 1);
    wire.to = "00000000";
    // An unknown recipient makes the send fail, which test::completes reports as false.
    EXPECT_FALSE(test::completes(aliceClient->sendWireMessage(wire)));
    aliceClient->disconnect();
    bobClient->disconnect();
}

// Kills the relay while Bob is connected and restarts it on the same port. The client must
// reconnect by itself and then receive a new message.
TEST_F(RelayClientWithRelay, ReconnectsAfterTheRelayIsKilledAndRestarted)
{
    QCoro::waitFor(aliceClient->registerWithIdentity(alice.id, alice.x25519(), alice.ed25519()));
    QCoro::waitFor(bobClient->registerWithIdentity(bob.id, bob.x25519(), bob.ed25519()));
    // Records every connection-state change as a bool, so the whole up/down/up history can be
    // checked afterwards.
    QSignalSpy bobState(bobClient.get(), &RelayClient::connectionState);
    QSignalSpy bobFrames(bobClient.get(), &RelayClient::messages);
    LogCapture logs;
    QCoro::waitFor(bobClient->connect(bob.id));
    ASSERT_TRUE(bobClient->isConnected());

    // The port is saved before the kill so that the restarted relay listens where the client
    // already points.
    const quint16 port = relay.port();
    relay.kill();
    ASSERT_TRUE(waitUntil([&] { return !bobClient->isConnected(); }));
    // Waits until the client logs that it is retrying, so the restart happens during its reconnect
    // loop.
    ASSERT_TRUE(waitUntil([&] { return logs.count(QStringLiteral("Reconnecting...")) >= 1; }));
    ASSERT_TRUE(relay.start(port)) << relay.lastError().toStdString();
    // Allows up to 10000 ms for the client's own retry to find the restarted relay.
    ASSERT_TRUE(waitUntil([&] { return bobClient->isConnected(); }, 10000));
    ASSERT_TRUE(waitUntil([&] { return !bobState.isEmpty() && bobState.back().at(0).toBool(); }));
    // The first state is true (the initial connect), at least one false follows, and the last is
    // true again.
    EXPECT_EQ(bobState.front().at(0).toBool(), true);
    EXPECT_EQ(bobState.count({QVariant(false)}) >= 1, true);

    const QString envelope = QString::fromStdString(Json{
        {"id", "after-restart"},
        {"sender_pk", alice.x25519().toStdString()},
        {"nonce", "n"},
        {"ciphertext", "c"}}.dump());
    // Alice never called connect in this test. sendMessage posts over HTTP, so it works without an
    // open connection.
    ASSERT_TRUE(test::completes(aliceClient->sendMessage(bob.id, envelope)));
    ASSERT_TRUE(waitUntil([&] { return !bobFrames.isEmpty(); }));
    // The last frame Bob received must be the one sent after the restart.
    EXPECT_EQ(framesOf(bobFrames).back().value("id", ""), "after-restart");
    bobClient->disconnect();
}

} // namespace
} // namespace corvane

namespace corvane {
namespace {

// A self-signed certificate for 127.0.0.1 made with the openssl tool; false when it is missing.
bool makeCertificate(const QString &dir, const QString &name)
{
    return QProcess::execute(QStringLiteral("openssl"),
                             {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                              QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                              QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                              QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                              QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                              QStringLiteral("subjectAltName=IP:127.0.0.1"), QStringLiteral("-keyout"),
                              dir + QLatin1Char('/') + name + QStringLiteral(".key"), QStringLiteral("-out"),
                              dir + QLatin1Char('/') + name + QStringLiteral(".pem")}) == 0;
}

// The relay serves relay.pem. One client pins that file and must bind and connect; the other pins
// the unrelated other.pem and must fail both over HTTPS and WSS.
TEST_F(RelayClientWithRelay, AnHttpsRelayIsReachedThroughItsPinnedCertificateOnly)
{
    QTemporaryDir certs;
    ASSERT_TRUE(makeCertificate(certs.path(), QStringLiteral("relay")));
    ASSERT_TRUE(makeCertificate(certs.path(), QStringLiteral("other")));
    // This is a separate relay process started with TLS options, apart from the fixture's plain
    // relay. Its port comes from start().
    test::RelayProcess tlsRelay;
    tlsRelay.extraArgs = {QStringLiteral("--tls-cert"), certs.filePath(QStringLiteral("relay.pem")),
                          QStringLiteral("--tls-key"), certs.filePath(QStringLiteral("relay.key"))};
    ASSERT_TRUE(tlsRelay.start()) << tlsRelay.lastError().toStdString();
    const auto address = RelayAddress::parse(QStringLiteral("https://127.0.0.1:") + QString::number(tlsRelay.port()));
    // The https scheme is what makes the parsed address secure.
    ASSERT_TRUE(address && address->secure);

    auto clientPinnedTo = [&](const QString &certificate, const User &user) {
        RelayClientOptions options;
        options.relay = *address;
        // A 60-second delay keeps the refused client from retrying while the test runs.
        options.reconnectDelay = std::chrono::seconds(60);
        // Each client signs its requests with its own user's id and ed25519 secret.
        options.signer = makeRequestSigner(crypto, user.id, user.keys.value(QStringLiteral("ed25519_secret")));
        options.tls = relayTlsPinnedTo(certs.filePath(certificate));
        return std::make_unique<RelayClient>(options);
    };
    auto trusting = clientPinnedTo(QStringLiteral("relay.pem"), alice);
    const IdentityBinding bound = QCoro::waitFor(trusting->bindIdentity(alice.id, alice.x25519(), alice.ed25519()));
    EXPECT_TRUE(bound.bound) << bound.error.toStdString();
    QCoro::waitFor(trusting->connect(alice.id));
    EXPECT_TRUE(trusting->isConnected()) << "no WSS connection";
    trusting->disconnect();

    auto distrusting = clientPinnedTo(QStringLiteral("other.pem"), bob);
    const IdentityBinding refused = QCoro::waitFor(distrusting->bindIdentity(bob.id, bob.x25519(), bob.ed25519()));
    EXPECT_FALSE(refused.bound);
    QCoro::waitFor(distrusting->connect(bob.id));
    EXPECT_FALSE(distrusting->isConnected());
    distrusting->disconnect();
}

} // namespace
} // namespace corvane
