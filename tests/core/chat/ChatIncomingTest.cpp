// The incoming pipeline through the ChatStateHost seam, without a relay and
// without the chat store: the order frames are filed in, the notices and
// saves each edit brings, and the frames of a key that claims a pinned chat.

#include "ChatTestSupport.h"
#include "stores/chat/ChatAcknowledgements.h"
#include "stores/chat/ChatIncoming.h"
#include "stores/chat/ChatSessions.h"
#include "stores/chat/ChatStateHost.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::testing;

namespace {

// The chat state in memory: every notice and save is written down, and a
// save commits only when the test says so.
class MemoryHost final : public ChatStateHost {
public:
    ChatState &state() override { return m_state; }
    void replace(ChatState next) override { m_state = std::move(next); }
    void chatAdded(const QString &chatId) override { notices << QStringLiteral("chatAdded ") + chatId; }
    void chatChanged(const QString &chatId) override { notices << QStringLiteral("chatChanged ") + chatId; }
    void messageAppended(const QString &chatId) override { notices << QStringLiteral("messageAppended ") + chatId; }
    void messageChanged(const QString &chatId, const QString &previousId) override
    {
        notices << QStringLiteral("messageChanged ") + chatId + QLatin1Char('/') + previousId;
    }
    void typingChanged(const QString &chatId) override { notices << QStringLiteral("typingChanged ") + chatId; }
    void messageReceived(const Message &message) override { received << message.id(); }
    void save(std::function<void()> whenStored) override
    {
        notices << QStringLiteral("save");
        if (whenStored) {
            m_uncommitted.append(std::move(whenStored));
        }
    }
    void afterSaves(std::function<void()> then) override { m_uncommitted.append(std::move(then)); }
    QCoro::Task<bool> commit() override { co_return true; }

    // The saves asked for so far commit.
    void commitSaves()
    {
        for (const std::function<void()> &then : std::exchange(m_uncommitted, {})) {
            then();
        }
    }
    QStringList ids(const QString &chatId) const
    {
        QStringList out;
        for (const Message &message : m_state.messages.value(chatId)) {
            out << message.id();
        }
        return out;
    }

    QStringList notices;
    QStringList received;

private:
    ChatState m_state;
    QList<std::function<void()>> m_uncommitted;
};

class ChatIncomingTest : public ::testing::Test {
protected:
    ChatIncomingTest()
    {
        sessions.setIdentity(me);
        acks.setUserId(me.userId);
        QObject::connect(&sessions, &ChatSessions::loaded, &incoming, &ChatIncoming::releaseWaiting);
    }

    // The history and the stored sessions are loaded: frames are filed.
    void loadEverything()
    {
        incoming.historyLoaded();
        sessions.restore({});
        ASSERT_TRUE(incoming.isReady());
    }
    void file(const protocol::Json &frame) { QCoro::waitFor(incoming.file(frame)); }

    QTemporaryDir dir;
    Profile profile = Profile::inDirectory(dir.path());
    PreferencesStore prefs{profile};
    SecureStorage secure{profile, std::make_unique<KeyFileKeyProvider>(profile.storageKeyPath())};
    RelayClient relay{RelayClientOptions{.relay = kNoRelay}};
    Identity me = Identity::generate(false);
    ChatSessions sessions{realCrypto(), secure, relay};
    ChatAcknowledgements acks{relay};
    MemoryHost host;
    ChatIncoming incoming{realCrypto(), sessions, acks, host};
};

TEST_F(ChatIncomingTest, FramesWaitForTheLoadsAndAreFiledInArrivalOrder)
{
    const QString sender = QString(64, u'a');
    const QString senderId = sender.left(8);
    for (const char *id : {"m1", "m2", "m3"}) {
        file(messageFrame(QString::fromLatin1(id), sender));
    }
    incoming.historyLoaded();
    EXPECT_TRUE(host.state().messages.isEmpty()) << "the sessions are not loaded yet";
    sessions.restore({});
    ASSERT_TRUE(waitUntil([&] { return host.ids(senderId).size() == 3; }));
    EXPECT_EQ(host.ids(senderId), (QStringList{"m1", "m2", "m3"}));
    // The chat comes first, then each message; every edit asks for a save.
    EXPECT_EQ(host.notices.mid(0, 4),
              (QStringList{"chatAdded " + senderId, "save", "messageAppended " + senderId, "save"}));
    EXPECT_EQ(host.notices.count("chatAdded " + senderId), 1);
    EXPECT_EQ(host.state().findChat(senderId)->unreadCount(), 3);

    // The relay, and whoever listens, hear of a message only once it is on disk.
    EXPECT_EQ(acks.pending(), 0);
    EXPECT_TRUE(host.received.isEmpty());
    host.commitSaves();
    EXPECT_EQ(acks.pending(), 3);
    EXPECT_EQ(host.received, (QStringList{"m1", "m2", "m3"}));
}

TEST_F(ChatIncomingTest, RepeatsAreDroppedAndAcknowledgedAgainAfterTheFirstCopyIsStored)
{
    loadEverything();
    const QString sender = QString(64, u'b');
    file(messageFrame(QStringLiteral("m1"), sender));
    file(messageFrame(QStringLiteral("m1"), sender));
    EXPECT_EQ(host.ids(sender.left(8)), QStringList{"m1"});
    host.commitSaves();
    EXPECT_EQ(acks.pending(), 2);
    // Another sender may use the same id.
    file(messageFrame(QStringLiteral("m1"), QString(64, u'c')));
    EXPECT_EQ(host.ids(QString(8, u'c')), QStringList{"m1"});
}

TEST_F(ChatIncomingTest, AnotherKeysFramesAreHeldApartUntilTheUserDecides)
{
    loadEverything();
    const QString pinned = QString(64, u'd');
    const QString chatId = pinned.left(8);
    host.addChat(Chat({.id = chatId, .name = QStringLiteral("Dee"), .peerPublicKey = pinned}));
    host.notices.clear();

    const QString claimant = chatId + QString(56, u'e');
    file(messageFrame(QStringLiteral("x1"), claimant));
    file(messageFrame(QStringLiteral("x1"), claimant)); // a repeat is held once
    file(messageFrame(QStringLiteral("x2"), claimant));
    EXPECT_TRUE(host.ids(chatId).isEmpty()) << "nothing of another key reaches the chat";
    EXPECT_EQ(host.state().findChat(chatId)->pendingPeerKey(), claimant);
    EXPECT_EQ(host.notices, (QStringList{"chatChanged " + chatId, "save"})) << "one notice per claimant";

    // A second claimant replaces the first one's frames.
    const QString other = chatId + QString(56, u'f');
    file(messageFrame(QStringLiteral("y1"), other));
    EXPECT_EQ(host.state().findChat(chatId)->pendingPeerKey(), other);
    const QList<protocol::Json> held = sessions.takeHeldFrames(chatId);
    ASSERT_EQ(held.size(), 1);
    EXPECT_EQ(held[0]["id"], "y1");

    // The pinned key's own messages still come through.
    file(messageFrame(QStringLiteral("p1"), pinned));
    EXPECT_EQ(host.ids(chatId), QStringList{"p1"});
}

} // namespace
