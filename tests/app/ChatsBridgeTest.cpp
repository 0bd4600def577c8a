// The chat store as the screens reach it: the open chat's fields follow the
// store while the screen is open (a key change, the way its messages travel),
// and a key change is decided through the bridge's invokable methods (as QML
// calls them).

#include "ChatTestSupport.h"
#include "ChatsBridge.h"
#include "Conversation.h"
#include "i18n/S.h"
#include "session/ClientSession.h"
#include "storage/StorageKeyProvider.h"
#include "stores/SendModeNotifier.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::testing;

namespace {

// An offline client with an account, its bridge, and one open conversation.
class OpenChat : public ::testing::Test {
protected:
    // Each step is awaited with QCoro::waitFor in this order (load the stored profile, register,
    // go online), so every test starts with a registered account and the session's online step
    // already finished.
    void SetUp() override
    {
        QCoro::waitFor(session.load());
        QCoro::waitFor(session.auth.registerAccount(QStringLiteral("Ada")));
        QCoro::waitFor(session.goOnline());
    }
    // Waits for the chat store to settle so its pending work ends before the members are destroyed
    // in reverse declaration order: bridge, notifier, session, profile and, last, the directory.
    void TearDown() override { QCoro::waitFor(session.chat.settle()); }

    // Opens a conversation on the chat, as the screen does.
    std::unique_ptr<Conversation> open(const QString &chatId)
    {
        // Mirrors the screen: the chat id is set before open(), and the caller owns the
        // conversation, which reads from the same chat store the bridge changes.
        auto conversation = std::make_unique<Conversation>(session.chat, sendMode);
        conversation->setChatId(chatId);
        conversation->open();
        return conversation;
    }

    // Members initialise in declaration order and the order is needed: the profile uses the
    // directory's path, the session uses the profile, and both the notifier (session.prefs) and
    // the bridge use the session.
    QTemporaryDir dir;
    Profile profile = Profile::inDirectory(dir.path());
    ClientSession session{profile, kNoRelay, realCrypto(),
                          std::make_unique<KeyFileKeyProvider>(profile.storageKeyPath())};
    SendModeNotifier sendMode{session.prefs};
    ChatsBridge bridge{session};
};

TEST_F(OpenChat, AKeyChangeIsShownAndDecidedThroughTheBridge)
{
    // One case per invokable decision, with whether the new key is pinned afterwards.
    struct Case {
        const char *decision; // the bridge's invokable
        bool newKeyPinned;
    };
    int contact = 0;
    for (const Case &c : {Case{"acceptPeerKey", true}, Case{"rejectPeerKey", false}}) {
        SCOPED_TRACE(c.decision);
        // Each case takes its own letter ('a', then 'b'), so the second chat's user id differs
        // from the first one's.
        const QChar digit = QChar(u'a' + contact++);
        const QString oldKey = QString(64, digit);
        // For 'a': oldKey is 64 'a's, newKey is 8 'a's then 56 'd's, so the first eight
        // characters, and with them the user id, stay the same.
        const QString newKey = QString(8, digit) + QString(56, u'd'); // the same user id, another key
        const QString chatId = bridge.addChat(QStringLiteral("Charles"), oldKey);
        const auto conversation = open(chatId);
        EXPECT_TRUE(conversation->exists());
        EXPECT_EQ(conversation->name(), QStringLiteral("Charles"));
        EXPECT_EQ(conversation->peerKey(), oldKey);
        EXPECT_FALSE(conversation->keyChangePending());
        QSignalSpy pending(conversation.get(), &Conversation::keyChangePendingChanged);

        // Delivers a message from the new key as if the relay had sent it; the store handles it
        // asynchronously, hence the wait below.
        Q_EMIT session.chat.relay().messages(messageFrame(QStringLiteral("m1"), newKey));
        ASSERT_TRUE(waitUntil([&] { return conversation->keyChangePending(); }));
        EXPECT_EQ(pending.count(), 1);
        EXPECT_EQ(conversation->pendingKey(), newKey);
        EXPECT_EQ(conversation->peerKey(), oldKey) << "the chat stays pinned until the user decides";

        // Calls the method by name, as QML does; invokeMethod returns false if no invokable method
        // of that name takes a QString.
        ASSERT_TRUE(QMetaObject::invokeMethod(&bridge, c.decision, Q_ARG(QString, chatId)));
        EXPECT_FALSE(conversation->keyChangePending());
        // Two signals in all: one when the change became pending, one when it was decided.
        EXPECT_EQ(pending.count(), 2);
        EXPECT_EQ(conversation->pendingKey(), QString());
        EXPECT_EQ(conversation->peerKey(), c.newKeyPinned ? newKey : oldKey);
        // Whichever key stays pinned, the decision leaves the chat unverified.
        EXPECT_EQ(conversation->trust(), Conversation::Trust::Unverified);
    }
}

TEST_F(OpenChat, TheProtectionShownFollowsAFallBackToTheLegacyEnvelopeWhileOpen)
{
    // A contact whose message comes in the legacy envelope: from then on the
    // chat travels that way, and the open screen must stop calling it protected.
    const Identity contact = Identity::generate(false);
    // The chat is keyed by the contact's X25519 public key, which is the key the legacy envelope
    // names as its sender.
    const QString chatId = bridge.addChat(QStringLiteral("Lee"), contact.x25519Public);
    const auto conversation = open(chatId);
    ASSERT_EQ(conversation->protection(), Conversation::Protection::Unknown);
    QSignalSpy changed(conversation.get(), &Conversation::chatChanged);

    const CryptoFFI &crypto = realCrypto();
    // The contact's secret key with our public key gives the secret the session can also derive,
    // so it can decrypt the envelope.
    const QString secret = crypto.sharedSecret(contact.x25519Secret, *session.auth.state().x25519PublicKey);
    // The encrypted output is JSON; tagging it with type "message" turns it into a relay frame.
    const protocol::Json envelope =
        protocol::Json::parse(crypto.encrypt(secret, contact.x25519Public, QStringLiteral("hi")).toStdString());
    protocol::Json frame = envelope;
    frame["type"] = "message";
    Q_EMIT session.chat.relay().messages(frame);

    ASSERT_TRUE(waitUntil([&] { return conversation->protection() == Conversation::Protection::Legacy; }));
    EXPECT_GE(changed.count(), 1);
    EXPECT_EQ(bridge.chatList()->rowCount(), 1);
}

TEST_F(OpenChat, TheBridgeTellsWhetherAChatIsThere)
{
    const QString chatId = bridge.addChat(QStringLiteral("Kim"), QString(64, u'e'));
    const auto conversation = open(chatId);
    EXPECT_TRUE(bridge.hasChat(chatId));
    bridge.deleteChat(chatId);
    EXPECT_FALSE(bridge.hasChat(chatId));
    EXPECT_FALSE(conversation->exists()) << "the open screen learns that its chat is gone";
    EXPECT_EQ(conversation->name(), QString());
}

// Built by hand rather than with OpenChat, because the bridge needs the texts object so that its
// note follows the language.
TEST(ChatsBridge, WindowTitleCountsUnreadAndTheStripSaysWhenMessagesDisappear)
{
    QTemporaryDir dir;
    const Profile profile = Profile::inDirectory(dir.path());
    ClientSession session(profile, kNoRelay, realCrypto(), std::make_unique<KeyFileKeyProvider>(profile.storageKeyPath()));
    QCoro::waitFor(session.load());
    QCoro::waitFor(session.auth.registerAccount(QStringLiteral("Ada")));
    QCoro::waitFor(session.goOnline());
    S texts(QStringLiteral("en"));
    ChatsBridge bridge(session, nullptr, &texts);
    QSignalSpy titles(&bridge, &ChatsBridge::windowTitleChanged);

    EXPECT_EQ(bridge.windowTitle(), QStringLiteral("Corvane"));
    const QString sender(64, u'f');
    // Three messages from one sender make three unread, giving "Corvane (3)".
    for (const char *id : {"t1", "t2", "t3"}) {
        Q_EMIT session.chat.relay().messages(messageFrame(QLatin1String(id), sender));
    }
    ASSERT_TRUE(waitUntil([&] { return bridge.windowTitle() == QStringLiteral("Corvane (3)"); }));
    // The chat id here is the sender key's first eight characters; marking that chat read brings
    // the title back to the bare name.
    bridge.markRead(sender.left(8));
    EXPECT_EQ(bridge.windowTitle(), QStringLiteral("Corvane"));
    // At least two changes: one or more on the way up to three, and one back down.
    EXPECT_GE(titles.count(), 2);

    EXPECT_EQ(bridge.disappearingNote(), QString());
    session.settings().setAutoDelete(true, QStringLiteral("24h"));
    EXPECT_EQ(bridge.disappearingNote(), QStringLiteral("Messages disappear after 24 hours"));
    // Only the language changes here; the note is rebuilt in German while the auto-delete setting
    // stays the same.
    texts.setLanguageCode(QStringLiteral("de"));
    EXPECT_EQ(bridge.disappearingNote(), QStringLiteral("Nachrichten verschwinden nach 24 Stunden"));
    session.settings().setAutoDelete(false, QStringLiteral("24h"));
    EXPECT_EQ(bridge.disappearingNote(), QString());
    // Settles the store before the session, declared earlier, is destroyed at the end of the
    // scope.
    QCoro::waitFor(session.chat.settle());
}

} // namespace
