// Sessions under pressure, through the real relay binary: one-time pre-keys
// taken by others, contacts starting at once, stored secrets of earlier
// versions, and peers that do not name their one-time pre-key.

#include "ChatRelayFixture.h"
#include "network/RequestSigner.h"
#include "protocol/Hex.h"
#include "storage/StorageTestSupport.h"
#include "stores/AuthNotifier.h"
#include "stores/IdentityClaim.h"
#include "stores/chat/OneTimePreKeys.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::testing;

namespace {

// Adds a helper for a third party on the same relay that talks to it directly through a
// RelayClient, not through a chat store.
class ChatSessionSafetyTest : public ChatRelayFixture {
protected:
    // Someone else with a bound identity: only such users may fetch bundles.
    std::unique_ptr<RelayClient> stranger(const Identity &who = Identity::generate())
    {
        RelayClientOptions options;
        options.relay = relay.address();
        // Requests are signed with the ed25519 secret of `who`, which is dereferenced, so `who`
        // must have a signing key.
        options.signer = makeRequestSigner(realCrypto(), who.userId, *who.ed25519Secret);
        auto client = std::make_unique<RelayClient>(options);
        // The binding is checked with EXPECT rather than ASSERT because gtest's ASSERT macros
        // cannot be used in a function that returns a value.
        const IdentityBinding binding =
            QCoro::waitFor(client->bindIdentity(who.userId, who.x25519Public, *who.ed25519Public));
        EXPECT_TRUE(binding.bound) << binding.error.toStdString();
        return client;
    }
};

TEST_F(ChatSessionSafetyTest, BundlesFetchedByAStrangerDoNotBreakTheNextContact)
{
    auto b = makeClient(dirB);
    auto nosy = stranger();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(QCoro::waitFor(nosy->fetchPreKeyBundle(b->identity.userId)));
    }
    auto a = makeClient(dirA);
    LogCapture logs;
    ASSERT_TRUE(a->send(addContact(*a, *b), QStringLiteral("hello after the fetches")));
    ASSERT_TRUE(waitUntil([&] { return b->received(a->identity.userId).size() == 1; }));
    EXPECT_EQ(b->received(a->identity.userId), QStringList{"hello after the fetches"});
    // B's store holds 10 one-time pre-keys at first, so 9 left after A's message means the one A
    // used was the only one removed.
    EXPECT_TRUE(logs.any("PreKeyMessage: OTK consumed, 9 remaining"))
        << "only the key A used is gone; the three taken by the stranger stay stored";

    // B's reply shows the session A opened works in both directions.
    ASSERT_TRUE(b->send(a->identity.userId, QStringLiteral("and back")));
    ASSERT_TRUE(waitUntil([&] { return a->received(b->identity.userId) == QStringList{"and back"}; }));
}

TEST_F(ChatSessionSafetyTest, TwoContactsStartingAtOnceBothGetThrough)
{
    auto b = makeClient(dirB);
    auto a = makeClient(dirA);
    auto c = makeClient(dirC);
    // Both sends are started before either is awaited, so A and C open sessions with B at the same
    // time.
    auto fromA = a->chat().sendMessage(addContact(*a, *b), QStringLiteral("from A"));
    auto fromC = c->chat().sendMessage(addContact(*c, *b), QStringLiteral("from C"));
    ASSERT_TRUE(QCoro::waitFor(fromA));
    ASSERT_TRUE(QCoro::waitFor(fromC));
    ASSERT_TRUE(waitUntil([&] {
        return b->received(a->identity.userId).size() == 1 && b->received(c->identity.userId).size() == 1;
    }));
    EXPECT_EQ(b->received(a->identity.userId), QStringList{"from A"});
    EXPECT_EQ(b->received(c->identity.userId), QStringList{"from C"});
}

TEST_F(ChatSessionSafetyTest, SecretsStoredAsAPlainListStillAnswerANamedKey)
{
    auto b = makeClient(dirB);
    // B's one-time pre-keys as an earlier version stored them: secrets only.
    const auto stored = QCoro::waitFor(b->secure().read(QStringLiteral("one_time_pre_key_secrets")));
    ASSERT_TRUE(stored);
    const QList<OneTimePreKey> keys =
        decodeOneTimePreKeys(*stored, [](const QString &) { return QString(); });
    // A fresh client makes 10 one-time pre-keys.
    ASSERT_EQ(keys.size(), 10);
    // The list is rebuilt as a plain JSON array of secret strings, dropping everything else stored
    // with each key.
    protocol::Json secrets = protocol::Json::array();
    for (const OneTimePreKey &key : keys) {
        secrets.push_back(key.secretKey.toStdString());
    }
    QCoro::waitFor(b->secure().write(QStringLiteral("one_time_pre_key_secrets"),
                                     QString::fromStdString(secrets.dump())));
    // Restarting and going online makes B load the rewritten list.
    b->restart();
    b->online();

    // A stranger takes one key first, so A's pre-key message names a key from B's bundle that B
    // has to match against the plain list.
    auto nosy = stranger();
    ASSERT_TRUE(QCoro::waitFor(nosy->fetchPreKeyBundle(b->identity.userId)));
    auto a = makeClient(dirA);
    ASSERT_TRUE(a->send(addContact(*a, *b), QStringLiteral("named key, old list")));
    ASSERT_TRUE(waitUntil([&] { return b->received(a->identity.userId).size() == 1; }));
    EXPECT_EQ(b->received(a->identity.userId), QStringList{"named key, old list"});
}

TEST_F(ChatSessionSafetyTest, APeerThatNamesNoOneTimePreKeyIsStillAnswered)
{
    auto b = makeClient(dirB);
    auto nosy = stranger();
    ASSERT_TRUE(QCoro::waitFor(nosy->fetchPreKeyBundle(b->identity.userId)));

    // An older client: it sends the pre-key message by hand, without naming
    // the one-time pre-key it used.
    const Identity old = Identity::generate();
    auto oldClient = stranger(old);
    // The bundle is fetched by hand so the test controls exactly what goes into the pre-key
    // message.
    const auto bundle = QCoro::waitFor(oldClient->fetchPreKeyBundle(b->identity.userId));
    ASSERT_TRUE(bundle);
    ASSERT_FALSE(bundle->oneTimePreKeys.empty());
    const QString signedPreKey = QString::fromStdString(bundle->signedPreKey);
    // The first one-time pre-key is used in the agreement, but it is not passed to
    // sendPreKeyMessage below, so B has to find out which of its keys was used.
    const QString oneTime = QString::fromStdString(bundle->oneTimePreKeys.front());
    const CryptoFFI &crypto = realCrypto();
    // X3DH runs with the sender's identity key pair, B's identity key, the signed pre-key and the
    // one-time key; the result supplies the shared secret and the ephemeral public key.
    const CryptoMap agreed = crypto.x3dhInitiate(old.x25519Secret, old.x25519Public, b->identity.x25519Public,
                                                 signedPreKey, oneTime);
    // The shared secret seeds a ratchet state that encrypts the text, and the ciphertext goes out
    // hex-encoded.
    const QString state = crypto.ratchetInit(agreed.value("shared_secret"), true);
    const CryptoMap encrypted = crypto.ratchetEncrypt(state, QStringLiteral("from an older version"));
    const QString hex = QString::fromStdString(protocol::toHex(encrypted.value("message").toStdString()));
    QCoro::waitFor(oldClient->sendPreKeyMessage(hex, agreed.value("ephemeral_public"),
                                                QStringLiteral("old-1"), old.x25519Public,
                                                b->identity.userId));

    ASSERT_TRUE(waitUntil([&] { return b->received(old.userId).size() == 1; }));
    EXPECT_EQ(b->received(old.userId), QStringList{"from an older version"});
}

TEST_F(ChatSessionSafetyTest, APreKeyMessageThatDoesNotOpenLeavesTheSessionAlone)
{
    auto a = makeClient(dirA);
    auto b = makeClient(dirB);
    const QString toB = addContact(*a, *b);
    const QString toA = a->identity.userId;
    ASSERT_TRUE(a->send(toB, QStringLiteral("m1")));
    ASSERT_TRUE(waitUntil([&] { return b->received(toA).size() == 1; }));

    // This extra connection only records frames; B's own handler still receives every one of them.
    QList<protocol::Json> frames;
    QObject::connect(&b->chat().relay(), &RelayClient::messages,
                     [&](const protocol::Json &f) { frames << f; });
    ASSERT_TRUE(a->send(toB, QStringLiteral("m2")));
    ASSERT_TRUE(waitUntil([&] { return frames.size() == 1; }));
    // The same ratchet message dressed as a pre-key message with a foreign key.
    protocol::Json forged = frames[0];
    forged["id"] = "forged-1";
    forged["ephemeral_key"] = a->identity.x25519Public.toStdString();
    // Emitting the signal feeds the frame to B as if the relay had delivered it; settle waits
    // until B has handled it.
    Q_EMIT b->chat().relay().messages(forged);
    QCoro::waitFor(b->chat().settle());

    // m3 getting through shows the forged frame left the existing ratchet state usable, and m2
    // itself still arrived through the real frame.
    ASSERT_TRUE(a->send(toB, QStringLiteral("m3")));
    ASSERT_TRUE(waitUntil([&] { return b->received(toA).contains("m3"); }));
    EXPECT_TRUE(b->received(toA).contains("m2"));
}

TEST_F(ChatSessionSafetyTest, AnotherKeyWithTheSamePrefixNeverReachesThePinnedChat)
{
    auto a = makeClient(dirA);
    auto b = makeClient(dirB);
    const QString toB = addContact(*a, *b);
    const QString toA = a->identity.userId;
    ASSERT_TRUE(a->send(toB, QStringLiteral("m1")));
    ASSERT_TRUE(waitUntil([&] { return b->received(toA).size() == 1; }));

    // A relay's forgery: another key whose first 8 characters are A's.
    const Identity other = Identity::generate();
    const QString forgedKey = toA + other.x25519Public.mid(8);
    // The ciphertext is not a valid message; the frame tests how B files a sender key that is not
    // the pinned one.
    protocol::Json frame = protocol::Json::object();
    frame["type"] = "message";
    frame["id"] = "forged-1";
    frame["sender_pk"] = forgedKey.toStdString();
    frame["ciphertext"] = "00ff";
    LogCapture logs;
    Q_EMIT b->chat().relay().messages(frame);
    // The same sender key is reused for a typing event, which must not mark A as typing either.
    frame["type"] = "typing";
    frame["is_typing"] = true;
    Q_EMIT b->chat().relay().messages(frame);
    QCoro::waitFor(b->chat().settle());

    EXPECT_EQ(b->received(toA), QStringList{"m1"}) << "nothing of the other key lands in A's chat";
    const Chat *chat = b->state().findChat(toA);
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->peerPublicKey(), a->identity.x25519Public) << "still pinned to A";
    // The other key is kept as pending on A's chat instead of replacing the pinned key.
    EXPECT_EQ(chat->pendingPeerKey(), forgedKey) << "the user is told another key claims A";
    EXPECT_FALSE(b->state().typingUsers.contains(toA));
    EXPECT_TRUE(logs.any("another key claims chat " + toA));

    // A's session is untouched and the notice survives a restart.
    ASSERT_TRUE(a->send(toB, QStringLiteral("m2")));
    ASSERT_TRUE(waitUntil([&] { return b->received(toA).size() == 2; }));
    // Restarting shows the pending key is stored, not held only in memory.
    b->restart();
    EXPECT_EQ(b->state().findChat(toA)->pendingPeerKey(), forgedKey);

    // Rejecting clears the pending key and leaves the pinned key as it was.
    b->chat().rejectPeerKey(toA);
    EXPECT_FALSE(b->state().findChat(toA)->pendingPeerKey());
    EXPECT_EQ(b->state().findChat(toA)->peerPublicKey(), a->identity.x25519Public);
}

TEST_F(ChatSessionSafetyTest, AcceptingANewKeyReadsWhatItSent)
{
    auto a = makeClient(dirA);
    auto b = makeClient(dirB);
    const QString toA = a->identity.userId;
    // B knows A under a key A no longer has (say, A reinstalled).
    const QString oldKey = toA + Identity::generate().x25519Public.mid(8);
    // B's chat for A is pinned to the stale key, so A's real message arrives under a key that does
    // not match.
    b->chat().addChat(QStringLiteral("A"), oldKey);
    ASSERT_TRUE(a->send(addContact(*a, *b), QStringLiteral("it is me, new key")));
    // The message is held back, not shown, until B decides on the new key.
    ASSERT_TRUE(waitUntil([&] { return b->state().findChat(toA)->pendingPeerKey().has_value(); }));
    EXPECT_TRUE(b->received(toA).isEmpty());

    // Accepting repins the chat to A's new key, after which the held message is read; the new key
    // starts out unverified.
    b->chat().acceptPeerKey(toA);
    ASSERT_TRUE(waitUntil([&] { return b->received(toA) == QStringList{"it is me, new key"}; }));
    const Chat *chat = b->state().findChat(toA);
    EXPECT_EQ(chat->peerPublicKey(), a->identity.x25519Public);
    EXPECT_FALSE(chat->pendingPeerKey());
    EXPECT_EQ(chat->peerTrustLevel(), TrustLevel::unverified);
}

TEST_F(ChatSessionSafetyTest, ABundleSignedByAnotherKeyIsRefused)
{
    auto a = makeClient(dirA);
    auto b = makeClient(dirB);
    // Whoever can replace B's bundle signs it with a key of their own and
    // names that key in the bundle.
    const Identity signer = Identity::generate();
    // The signed pre-key's signature is valid for the key the bundle names, so the expected
    // refusal means A does not take the signing key from the bundle itself.
    const CryptoMap spk = realCrypto().generateKeypair();
    RelayClientOptions options;
    options.relay = relay.address();
    // The upload is signed with B's own request key, so the relay accepts the bundle as B's.
    options.signer = makeRequestSigner(realCrypto(), b->identity.userId, *b->identity.ed25519Secret);
    RelayClient bundleWriter(options);
    QCoro::waitFor(
        bundleWriter.uploadPreKeyBundle(b->identity.userId, *signer.ed25519Public, spk.value("public_key"),
                                        realCrypto().sign(spk.value("public_key"), *signer.ed25519Secret),
                                        {realCrypto().generateKeypair().value("public_key")}));

    const QString toB = addContact(*a, *b);
    LogCapture logs;
    const SendResult result = a->sendWithResult(toB, QStringLiteral("not for the forger"));
    const auto id = result.id;
    ASSERT_TRUE(id);
    // The message fails rather than waiting, and no legacy envelope is tried in its place.
    EXPECT_EQ(a->statusOf(toB, *id), MessageStatus::failed) << "no session, and no weaker way either";
    EXPECT_EQ(result.path, SendPath::none);
    EXPECT_EQ(result.sessionError, SessionStartError::badSignature) << "the send says why it failed";
    EXPECT_TRUE(logs.any("Recipient signed pre-key signature is invalid"));
}

TEST_F(ChatSessionSafetyTest, ProtectionIsLoweredOnlyForAContactWithoutABundle)
{
    auto a = makeClient(dirA);
    auto b = makeClient(dirB);
    // Without a signing key this peer puts up no bundle, so only the legacy envelope can reach it.
    auto legacyPeer = makeClient(dirC, /*withSigningKey=*/false);
    const QString toB = addContact(*a, *b);
    const QString toLegacy = addContact(*a, *legacyPeer);
    EXPECT_EQ(a->sendWithResult(toB, QStringLiteral("ratchet")).path, SendPath::preKeyMessage);
    EXPECT_EQ(a->sendWithResult(toLegacy, QStringLiteral("legacy")).path, SendPath::legacyEnvelope);
    EXPECT_EQ(a->state().findChat(toB)->protection(), ChatProtection::doubleRatchet);
    EXPECT_EQ(a->state().findChat(toLegacy)->protection(), ChatProtection::legacy);
    ASSERT_TRUE(waitUntil([&] { return b->received(a->identity.userId).size() == 1; }));
    EXPECT_EQ(b->state().findChat(a->identity.userId)->protection(), ChatProtection::doubleRatchet);

    // The relay is gone while a new session would start: the message waits
    // instead of going out without forward secrecy.
    auto c = std::make_unique<ChatClient>(dirC.path() + "/c", Identity::generate(), relay.address());
    c->online();
    const QString toC = addContact(*a, *c);
    // With the relay gone, no bundle can be fetched for C's new session.
    relay.kill();
    const SendResult result = a->sendWithResult(toC, QStringLiteral("later"));
    const auto id = result.id;
    ASSERT_TRUE(id);
    EXPECT_EQ(a->statusOf(toC, *id), MessageStatus::pending);
    EXPECT_EQ(result.path, SendPath::none) << "not lowered to the legacy envelope";
}

TEST_F(ChatSessionSafetyTest, ABundleMissingOnTheRelayIsUploadedAgainAndRefilled)
{
    // The port is kept so the relay can come back at the address B was given.
    const quint16 port = relay.port();
    relay.kill();
    // B's first start cannot reach the relay: its bundle is made but not uploaded.
    auto b = std::make_unique<ChatClient>(dirB.path(), Identity::generate(), relay.address());
    b->online();
    ASSERT_TRUE(relay.start(port)) << relay.lastError().toStdString();
    LogCapture logs;
    // Going online again finds the bundle missing on the relay and uploads it.
    b->restart();
    b->online();
    EXPECT_TRUE(logs.any("Pre-key bundle was not on the relay: uploaded again"));

    auto nosy = stranger();
    // Six fetches take six of the 10 one-time pre-keys, leaving 4.
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(QCoro::waitFor(nosy->fetchPreKeyBundle(b->identity.userId)));
    }
    b->restart();
    b->online();
    // On the next start B sees only 4 left and refills the set.
    EXPECT_TRUE(logs.any("Pre-key bundle replenished: 4 one-time pre-keys were left"));
    // The count is the user's own to read.
    const auto status = QCoro::waitFor(b->chat().relay().fetchPreKeyStatus(b->identity.userId));
    ASSERT_TRUE(status);
    // After the refill the relay holds 10 again.
    EXPECT_EQ(status->oneTimePreKeysLeft, 10);

    // A contact who fetched one of the keys replaced since still gets through.
    auto a = makeClient(dirA);
    ASSERT_TRUE(a->send(addContact(*a, *b), QStringLiteral("after the refill")));
    ASSERT_TRUE(waitUntil([&] { return b->received(a->identity.userId).size() == 1; }));
    EXPECT_EQ(b->received(a->identity.userId), QStringList{"after the refill"});
}

TEST_F(ChatSessionSafetyTest, RegistrationReplacesAnIdentityWhoseUserIdIsTaken)
{
    QTemporaryDir dir;
    const Profile profile = Profile::inDirectory(dir.path());
    PreferencesStore prefs(profile);
    SecureStorage secure(profile, std::make_unique<KeyFileKeyProvider>(profile.storageKeyPath()));
    AuthNotifier auth(secure, prefs, realCrypto());
    // AuthNotifier may still be loading; the test waits up to 10 seconds for its loaded signal.
    if (!auth.isLoaded()) {
        QSignalSpy loaded(&auth, &AuthNotifier::loaded);
        ASSERT_TRUE(loaded.wait(10000));
    }
    RelayClientOptions options;
    options.relay = relay.address();
    const AuthNotifier::IdentityClaim onRelay = relayIdentityClaim(realCrypto(), options);
    // A bound stranger is needed later to look up whose key the relay holds for the final user id.
    auto squatter = stranger();
    // A plain registration of the id under another key needs no signature.
    RelayClient unsigned_(options);
    QStringList tried;
    // Someone else holds the first identity's user id by the time it is claimed.
    AuthNotifier::IdentityClaim claim = [&](AuthState identity) -> QCoro::Task<bool> {
        tried << *identity.userId;
        if (tried.size() == 1) {
            const QString otherKey = *identity.userId + Identity::generate().x25519Public.mid(8);
            auto squatting = unsigned_.registerUser(*identity.userId, otherKey);
            co_await squatting;
        }
        auto claiming = onRelay(identity);
        co_return co_await claiming;
    };
    QCoro::waitFor(auth.registerAccount(QStringLiteral("Ann"), claim));

    // Exactly two tries: the account keeps the second user id, and the relay's record of that id
    // carries the account's own key.
    ASSERT_EQ(tried.size(), 2);
    EXPECT_EQ(auth.state().userId, tried[1]);
    const auto known = QCoro::waitFor(squatter->fetchIdentity(tried[1]));
    ASSERT_TRUE(known);
    EXPECT_EQ(QString::fromStdString(known->x25519PublicKey),
              auth.state().x25519PublicKey);
}

} // namespace
