// The chat store as the screens reach it: a contact whose key changes is
// shown as waiting for a decision, and the decision taken through the bridge's
// invokable methods (as QML calls them) pins or keeps the key.

#include "ChatTestSupport.h"
#include "ChatsBridge.h"
#include "i18n/S.h"
#include "session/ClientSession.h"
#include "storage/StorageKeyProvider.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::testing;

namespace {

QVariantMap chatInfo(ChatsBridge &bridge, const QString &chatId)
{
    QVariantMap info;
    EXPECT_TRUE(QMetaObject::invokeMethod(&bridge, "chatInfo", Q_RETURN_ARG(QVariantMap, info), Q_ARG(QString, chatId)));
    return info;
}

TEST(ChatsBridge, AKeyChangeIsShownAndDecidedThroughTheBridge)
{
    struct Case {
        const char *decision; // the bridge's invokable
        bool newKeyPinned;
    };
    for (const Case &c : {Case{"acceptPeerKey", true}, Case{"rejectPeerKey", false}}) {
        SCOPED_TRACE(c.decision);
        QTemporaryDir dir;
        const Profile profile = Profile::inDirectory(dir.path());
        ClientSession session(profile, kNoRelay, realCrypto(),
                              std::make_unique<KeyFileKeyProvider>(profile.storageKeyPath()));
        QCoro::waitFor(session.load());
        QCoro::waitFor(session.auth.registerAccount(QStringLiteral("Ada")));
        QCoro::waitFor(session.goOnline());
        ChatsBridge bridge(session);

        const QString oldKey = QString(64, u'c');
        const QString newKey = QString(8, u'c') + QString(56, u'd'); // the same user id, another key
        const QString chatId = bridge.addChat(QStringLiteral("Charles"), oldKey);
        EXPECT_EQ(chatInfo(bridge, chatId).value("keyChangePending"), false);
        EXPECT_EQ(chatInfo(bridge, chatId).value("pendingPeerKey"), QString());

        Q_EMIT session.chat.relay().messages(messageFrame(QStringLiteral("m1"), newKey));
        ASSERT_TRUE(waitUntil([&] { return chatInfo(bridge, chatId).value("keyChangePending").toBool(); }));
        QVariantMap info = chatInfo(bridge, chatId);
        EXPECT_EQ(info.value("pendingPeerKey"), newKey);
        EXPECT_EQ(info.value("peerPublicKey"), oldKey) << "the chat stays pinned until the user decides";

        ASSERT_TRUE(QMetaObject::invokeMethod(&bridge, c.decision, Q_ARG(QString, chatId)));
        info = chatInfo(bridge, chatId);
        EXPECT_EQ(info.value("keyChangePending"), false);
        EXPECT_EQ(info.value("pendingPeerKey"), QString());
        EXPECT_EQ(info.value("peerPublicKey"), c.newKeyPinned ? newKey : oldKey);
        EXPECT_EQ(info.value("trustLevel"), QStringLiteral("unverified"));
        QCoro::waitFor(session.chat.settle());
    }
}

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
    for (const char *id : {"t1", "t2", "t3"}) {
        Q_EMIT session.chat.relay().messages(messageFrame(QLatin1String(id), sender));
    }
    ASSERT_TRUE(waitUntil([&] { return bridge.windowTitle() == QStringLiteral("Corvane (3)"); }));
    bridge.markRead(sender.left(8));
    EXPECT_EQ(bridge.windowTitle(), QStringLiteral("Corvane"));
    EXPECT_GE(titles.count(), 2);

    EXPECT_EQ(bridge.disappearingNote(), QString());
    session.settings().setAutoDelete(true, QStringLiteral("24h"));
    EXPECT_EQ(bridge.disappearingNote(), QStringLiteral("Messages disappear after 24 hours"));
    texts.setLanguageCode(QStringLiteral("de"));
    EXPECT_EQ(bridge.disappearingNote(), QStringLiteral("Nachrichten verschwinden nach 24 Stunden"));
    session.settings().setAutoDelete(false, QStringLiteral("24h"));
    EXPECT_EQ(bridge.disappearingNote(), QString());
    QCoro::waitFor(session.chat.settle());
}

} // namespace
